// A readable listing of a compiled program, one line per instruction, for the compiler's case
// files: "<index> <line>:<position> <kind> <payload>".
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>

#include "shared/encoding.hpp"
#include "shared/lang/program/program.hpp"

namespace qor::testing {

// Turns a compiled program into text that a test can compare as one string. program_listing walks
// the instructions in index order, instruction_text writes the start of each line, and
// payload_text visits the instruction's variant and writes its fields as name=value pairs. The
// helpers above them quote names and expressions and write "none" for what is absent, so an unset
// field differs from an empty one. Nothing here keeps state or changes the program.
inline std::string code_text(const VariableCode& code) {
  if (code.first == kResultVariableCode) return "$";
  std::string out;
  utf8_append(code.first, out);
  utf8_append(code.second, out);
  return out;
}

// Index 0 is a real target, so an unset link needs a word of its own: a link to 0 prints "0", no
// link prints "none".
inline std::string link_text(const InstructionLink& link) {
  return link ? std::to_string(*link) : "none";
}

// The quotes make leading and trailing blanks visible, as in to=" 2". The text goes in as it is,
// with no escaping.
inline std::string qt(std::string_view text) { return fmt::format("\"{}\"", text); }

inline std::string char_text(char32_t c) {
  // kNoSecondArray marks absence and is no character to encode, so it is tested before utf8_append
  // sees it.
  if (c == kNoSecondArray) return "none";
  std::string out;
  utf8_append(c, out);
  return out;
}

// Texts are quoted and fields get a caret: the text Sum followed by variable X? with width 10 and
// 2 decimals gives ["Sum" ^"X?":10.2].
inline std::string items_text(const std::vector<PrintItem>& items) {
  std::string out = "[";
  for (const PrintItem& item : items) {
    // The string starts as the bracket alone, so a size above 1 means an item is already written
    // and a blank has to part the two.
    if (out.size() > 1) out += ' ';
    if (const auto* text = std::get_if<PrintText>(&item)) {
      out += qt(text->text);
    } else {
      // std::get throws on any other alternative, so a further kind of print item needs its own
      // branch before this one.
      const auto& field = std::get<PrintField>(item);
      out += fmt::format("^{}:{}.{}", qt(code_text(field.var)), field.width, field.decimals);
    }
  }
  return out + "]";
}

// An empty list gives [], two codes give ["A?" "B?"].
inline std::string codes_text(const std::vector<VariableCode>& codes) {
  std::string out = "[";
  for (const VariableCode& code : codes) {
    if (out.size() > 1) out += ' ';
    out += qt(code_text(code));
  }
  return out + "]";
}

// std::visit needs a matching overload for each alternative of the variant, so an instruction kind
// added without one here stops the build.
inline std::string payload_text(const InstructionKind& kind) {
  using namespace instr;
  struct Visitor {
    std::string operator()(const Assign& p) {
      return fmt::format("var={} expr={}", qt(code_text(p.var)), qt(p.expr));
    }
    std::string operator()(const FunctionStatement& p) { return "text=" + qt(p.text); }
    std::string operator()(const Jump& p) { return "target=" + link_text(p.target); }
    // Shows the label as written beside the index it was resolved to, so a goto whose label was
    // not found still tells its name, with resolved=none.
    std::string operator()(const Goto& p) {
      return fmt::format("label={} resolved={}", qt(p.label), link_text(p.resolved));
    }
    std::string operator()(const JumpUnless& p) {
      return fmt::format("cond={} target={}", qt(p.cond), link_text(p.target));
    }
    std::string operator()(const ForHead& p) {
      return fmt::format("var={} from={} to={} step={} exit={}", qt(code_text(p.var)), qt(p.from),
                         qt(p.to), qt(p.step), link_text(p.exit));
    }
    std::string operator()(const ForEnd& p) {
      return fmt::format("var={} head={}", qt(code_text(p.var)), p.head);
    }
    std::string operator()(const AccountLoop& p) {
      return fmt::format("account={} sort={} end={}", qt(p.account),
                         p.sort_key ? qt(*p.sort_key) : "none", link_text(p.end));
    }
    // This head goes through link_text because a loop end without an opening loop has none; the
    // heads of ForEnd and WhileEnd are plain indexes.
    std::string operator()(const AccountLoopEnd& p) { return "head=" + link_text(p.head); }
    std::string operator()(const WhileEnd& p) { return fmt::format("head={}", p.head); }
    std::string operator()(const SortBuffer& p) { return "key=" + qt(p.key); }
    std::string operator()(const instr::Error& p) {
      // No message prints none, while a message without items prints [].
      return "message=" + (p.message ? items_text(*p.message) : std::string("none"));
    }
    std::string operator()(const Call& p) {
      // The bracket opened here is closed in the format string below, after the last argument: 5
      // and x give args=["5" "x"].
      std::string args = "[";
      for (const std::string& a : p.args) args += (args.size() > 1 ? " " : "") + qt(a);
      return fmt::format("label={} args={}] resolved={}", qt(p.label), args, link_text(p.resolved));
    }
    std::string operator()(const Label& p) { return "params=" + codes_text(p.params); }
    std::string operator()(const Local& p) { return "vars=" + codes_text(p.vars); }
    std::string operator()(const Fact& p) { return "text=" + qt(p.text); }
    std::string operator()(const FactQuery& p) {
      return fmt::format("op={} text={}", p.op, qt(p.text));
    }
    std::string operator()(const RewindFacts& p) {
      if (!p.range) return "range=none";
      return fmt::format("range={},{}", qt(p.range->first), qt(p.range->second));
    }
    // A kind without fields returns an empty text, which instruction_text takes as the sign to
    // leave out the blank before the payload.
    std::string operator()(const RewindBuffer&) { return ""; }
    std::string operator()(const ArrayDecl& p) { return "name=" + char_text(p.name); }
    std::string operator()(const ArrayAll&) { return ""; }
    std::string operator()(const SortArray& p) {
      return fmt::format("first={} second={}", char_text(p.first), char_text(p.second));
    }
    // The int makes the flag print as 0 or 1, where fmt would write a bool as true or false.
    std::string operator()(const CentsPragma& p) { return fmt::format("on={}", int{p.on}); }
    std::string operator()(const CommaPragma& p) { return fmt::format("on={}", int{p.on}); }
    std::string operator()(const DfPragma&) { return ""; }
    std::string operator()(const PrintLine& p) {
      return fmt::format("items={} newline={} out={} append={}", items_text(p.items),
                         int{p.newline}, p.output_var ? qt(code_text(*p.output_var)) : "none",
                         int{p.append});
    }
    std::string operator()(const PrintStr& p) { return "text=" + qt(p.text); }
    std::string operator()(const PrintStrToFile& p) {
      return fmt::format("text={} file={} append={}", qt(p.text), qt(p.file), int{p.append});
    }
    std::string operator()(const RenameFile& p) {
      return fmt::format("from={} to={}", qt(p.from), qt(p.to));
    }
    std::string operator()(const DeleteFile& p) { return "text=" + qt(p.text); }
    std::string operator()(const LoadDir& p) { return "text=" + qt(p.text); }
    std::string operator()(const LoadTxt& p) { return "text=" + qt(p.text); }
    std::string operator()(const LoadBin& p) { return "text=" + qt(p.text); }
    std::string operator()(const Question& p) {
      return fmt::format("var={} prompt={}", qt(code_text(p.var)), qt(p.prompt));
    }
    std::string operator()(const Return& p) {
      return "value=" + (p.value ? qt(*p.value) : std::string("none"));
    }
    std::string operator()(const ProfileArea& p) { return fmt::format("open={}", int{p.open}); }
    std::string operator()(const Stop&) { return ""; }
  };
  return std::visit(Visitor{}, kind);
}

inline std::string instruction_text(std::size_t index, const CoefficientInstruction& ins) {
  std::string payload = payload_text(ins.kind);
  return fmt::format("{} {}:{} {}{}{}", index, ins.line, ins.position,
                     instruction_kind_name(ins.kind), payload.empty() ? "" : " ", payload);
}

// The index that starts a line is the number links print, so target=9 leads to the line starting
// with 9. The last line ends in a newline too, which expected texts must include.
inline std::string program_listing(const CompiledProgram& program) {
  std::string out;
  for (std::size_t i = 0; i < program.instructions.size(); ++i) {
    out += instruction_text(i, program.instructions[i]);
    out += '\n';
  }
  return out;
}

}  // namespace qor::testing
