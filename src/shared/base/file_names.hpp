// The names of the files and folders of the data directory, each written once. Lookups of these
// names ignore ASCII letter case (platform::find_entry), so a base written by hand as acnt.a4z is
// found; the server writes them as they stand here. Journal month files are named by
// journal_file_name (base/journal_database.hpp); the files of the box are the box's own.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qor {

// The knowledge base.
inline constexpr std::string_view kRightsFileName = "_RIGHTS_.QOR";    // users and their rights
inline constexpr std::string_view kAccountFileName = "ACNT.A4Z";       // the chart of accounts
inline constexpr std::string_view kAccountTempFile = "ACNT.TMP";       // the chart being saved
inline constexpr std::string_view kAccountBackupFile = "ACNT.BAK";     // the chart it replaced
inline constexpr std::string_view kAccountEmergencyFile = "ACNT.EMG";  // saved by a failing engine
inline constexpr std::string_view kCasFileName = "CAS.RUL";  // operation kinds and their postings
inline constexpr std::string_view kInflationFileName = "INFLATIO.TMP";  // a month file growing

// Inputs of the balance rebuild and the stores.
inline constexpr std::string_view kProtoRptFile = "PROTO.RPT";
inline constexpr std::string_view kFactsInputFile = "FACTS.B";
inline constexpr std::string_view kExtraInputFile = "EXTRA.B";
inline constexpr std::string_view kExtrdDataFile = "EXTRD.DAT";

// The state files of the year's end (directive Q).
inline constexpr std::string_view kAccountExportFile = "ACNT.E";
inline constexpr std::string_view kExtraExportFile = "EXTRA.E";
inline constexpr std::string_view kFactsExportFile = "FACTS.E";

// Primary documents: the folder, with one folder per month, and the extensions of a document's
// text and of its history.
inline constexpr std::string_view kDocumentDir = "TXA";
inline constexpr std::string_view kDocumentTextExtension = "TXA";
inline constexpr std::string_view kDocumentHistoryExtension = "DES";

// Forms.
inline constexpr std::string_view kTempRptName = "TEMP~~~~.RPT";  // the request program of C
inline constexpr std::string_view kFormsErrorFile = "FORMS.ERR";
inline constexpr std::string_view kFormsEmergencyErrorFile = "FORMS.EMG";
inline constexpr std::string_view kFirstRptFile = "FIRST.RPT";      // the prologue of every form
inline constexpr std::string_view kLibraryRptFile = "LIBRARY.RPT";  // the head of the library
inline constexpr std::string_view kLibraryExtension = "LIB";        // further library files
// The server's own folder for the request programs of G while they run; never listed as forms.
inline constexpr std::string_view kRequestProgramDir = "_QORRUN_";
// The form response cache: its folder, its configuration and the first answer file number.
inline constexpr std::string_view kCacheDir = "CACHE";
inline constexpr std::string_view kCacheConfigFile = "CONFIG.TXT";

// The help texts of directive ?: HELP\<topic>.HLP.
inline constexpr std::string_view kHelpDir = "HELP";
inline constexpr std::string_view kHelpExtension = "HLP";

// Marker files: only their presence counts, except M_PLUS, which holds the month shift.
inline constexpr std::string_view kMonthShiftFile = "M_PLUS";
inline constexpr std::string_view kFastgedMarkerFile = "fastged";
inline constexpr std::string_view kFreeAtFile = "free-at";
inline constexpr std::string_view kFreeAccountsFile = "freeacnt";
inline constexpr std::string_view kNoProfileMarker = "NOPROFIL";

// The server's own files.
inline constexpr std::string_view kLabelFileName = "FIN.LBL";  // the label of the base
inline constexpr std::string_view kLockFileName = "_SRVNEW_.LCK";
inline constexpr std::string_view kStatusFileName = "_STATUS_.QOR";
inline constexpr std::string_view kArchivePauseFileName = "_ARCPAUSE_.QOR";
inline constexpr std::string_view kTxnRegistryName = "_TXNREG_.QOR";
// The folder beside the registry that keeps the copies and page snapshots of the transaction
// folders: its stem is the registry's, so no client program may touch it (client_files).
inline constexpr std::string_view kTxnCopiesDirName = "_TXNREG_.DIR";
// The computed state saved at shut-down for a fast restart, and the file it is written through.
inline constexpr std::string_view kBaseImageFileName = "_BASEIMG_.QOR";
inline constexpr std::string_view kBaseImageTempFile = "_BASEIMG_.TMP";

// What the server reads or writes of the data directory as its own, a row a name, kept from the
// programs clients send (base/client_files.hpp). A name of the top level counts with every name
// there that shares its stem, the part before its first dot (ACNT.A4Z keeps ACNT.TMP, ACNT.BAK
// and ACNT.E too, a folder everything in it); an extension counts wherever it stands, and in any
// place of a name (20261.F4Z.BAK). A file the server comes to read is kept from them by its row.
enum class OwnNameKind : std::uint8_t { kTopStem, kExtension };
struct OwnName {
  std::string_view name;
  OwnNameKind kind;
};
inline constexpr std::array kServerOwnNames = {
    OwnName{kRightsFileName, OwnNameKind::kTopStem},
    OwnName{kAccountFileName, OwnNameKind::kTopStem},
    OwnName{kCasFileName, OwnNameKind::kTopStem},
    OwnName{kInflationFileName, OwnNameKind::kTopStem},
    OwnName{kProtoRptFile, OwnNameKind::kTopStem},
    OwnName{kFactsInputFile, OwnNameKind::kTopStem},
    OwnName{kExtraInputFile, OwnNameKind::kTopStem},
    OwnName{kExtrdDataFile, OwnNameKind::kTopStem},
    OwnName{kDocumentDir, OwnNameKind::kTopStem},
    OwnName{kTempRptName, OwnNameKind::kTopStem},
    OwnName{kFormsErrorFile, OwnNameKind::kTopStem},
    OwnName{kFirstRptFile, OwnNameKind::kTopStem},
    OwnName{kLibraryRptFile, OwnNameKind::kTopStem},
    OwnName{kRequestProgramDir, OwnNameKind::kTopStem},
    OwnName{kCacheDir, OwnNameKind::kTopStem},
    OwnName{kHelpDir, OwnNameKind::kTopStem},
    OwnName{kMonthShiftFile, OwnNameKind::kTopStem},
    OwnName{kFastgedMarkerFile, OwnNameKind::kTopStem},
    OwnName{kFreeAtFile, OwnNameKind::kTopStem},
    OwnName{kFreeAccountsFile, OwnNameKind::kTopStem},
    OwnName{kNoProfileMarker, OwnNameKind::kTopStem},
    OwnName{kLabelFileName, OwnNameKind::kTopStem},
    OwnName{kLockFileName, OwnNameKind::kTopStem},
    OwnName{kStatusFileName, OwnNameKind::kTopStem},
    OwnName{kArchivePauseFileName, OwnNameKind::kTopStem},
    OwnName{kTxnRegistryName, OwnNameKind::kTopStem},
    OwnName{kBaseImageFileName, OwnNameKind::kTopStem},
    OwnName{kBaseImageTempFile, OwnNameKind::kTopStem},
    OwnName{"UPTI", OwnNameKind::kTopStem},  // the update marker of the dispatcher
    // Forms, libraries, month files (also their .BAK copies) and the server's logs.
    OwnName{"RPT", OwnNameKind::kExtension},
    OwnName{kLibraryExtension, OwnNameKind::kExtension},
    OwnName{"F4Z", OwnNameKind::kExtension},
    OwnName{"LOG", OwnNameKind::kExtension},
};

}  // namespace qor
