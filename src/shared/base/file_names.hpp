// The names of the files and folders of the data directory, each written once. Lookups of these
// names ignore ASCII letter case (platform::find_entry), so a base written by hand as acnt.a4z is
// found; the server writes them as they stand here. Journal month files are named by
// journal_file_name (base/journal_database.hpp); the files of the box are the box's own.
#pragma once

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

}  // namespace qor
