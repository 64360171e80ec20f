// Usage, help and version texts, and the lists the version text shows.
#include "src/options/usage.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "src/protocol/checksum.h"

// The program name printed in the human version header and as the JSON "program" member.
#define KORVO_NAME "korvo"

// In JSON the protocol is printed as "PROTOCOL.SUBPROTOCOL", giving "33.0". The human header shows
// only the protocol number.
#define KORVO_PROTOCOL 33
#define KORVO_SUBPROTOCOL 0
#define KORVO_COPYRIGHT "(C) 2023-2025 by the korvo developers"
#define KORVO_URL "https://korvo.example.org/"
#define KORVO_LICENSE "MIT"
#define KORVO_CAVEAT "korvo comes with ABSOLUTELY NO WARRANTY"

// The names shown in the "Compress list" section, in table order. A null name ends the table, and
// list_names stops there. The third field becomes is_alias; it is false for every entry, so each
// name appears in both the human and JSON outputs.
const named_choice compress_choices[] = {
    {"zstd", 4, false}, {"lz4", 3, false},  {"zlibx", 2, false},
    {"zlib", 1, false}, {"none", 0, false}, {nullptr, 0, false},
};

// The default ignore patterns, held as one space-separated string.
const char default_cvsignore[] =
    "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* "
    "*$ *.old *.bak *.BAK *.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln "
    "core .svn/ .git/ .hg/ .bzr/";

// What this build has. "%d" items are made with 64; an item starting with
// "no " states an absent feature.
static const char* const capability_items[] = {
    "%d-bit files", "%d-bit inums", "%d-bit timestamps", "%d-bit long ints",
    "socketpairs", "symlinks", "no symtimes", "hardlinks", "no hardlink-specials",
    "no hardlink-symlinks", "IPv6", "atimes", "batchfiles", "inplace", "append", "no ACLs",
    "no xattrs", "optional secluded-args", "no iconv", "no prealloc", "stop-at", "no crtimes",
    "no IDN", nullptr,
};

// Null-terminated like capability_items and printed through the same path. In JSON, "SIMD-roll"
// becomes "SIMD_roll": true and "no openssl-crypto" becomes "openssl_crypto": false.
static const char* const optimization_items[] = {
    "SIMD-roll", "asm-roll", "no openssl-crypto", "asm-MD5", nullptr,
};

// A section takes its entries from items when items is non-null, and otherwise from list or
// choices through list_names. The printers test items, not the star, yet they skip the header's
// first character for item sections. A header therefore needs its '*' exactly when items is set.
struct version_section {
  const char* header;  // '*' marks a section of items
  const char* const* items;
  const choice_list* list;       // a negotiation list of the checksum module
  const named_choice* choices;   // or one kept here
};

// Both output formats print the sections in this order.
static const version_section version_sections[] = {
    {"*Capabilities", capability_items, nullptr, nullptr},
    {"*Optimizations", optimization_items, nullptr, nullptr},
    {"Checksum list", nullptr, &checksum_list, nullptr},
    {"Compress list", nullptr, nullptr, compress_choices},
    {"Daemon auth list", nullptr, &auth_checksum_list, nullptr},
};

// The alias flag decides layout. The human text shows an alias in parentheses after the preceding
// name, and JSON leaves aliases out.
struct shown_name {
  const char* name;
  bool is_alias;
};

// The names of a negotiation list as this process offers them: entries
// withdrawn at run time are left out.
static std::vector<shown_name> list_names(const version_section& sec) {
  std::vector<shown_name> out;
  if (sec.list) {
    // Called on every use before the list is read, so the entries are only examined after
    // preparation.
    prepare_checksum_lists();
    for (int i = 0; i < sec.list->count; i++) {
      const choice_item& item = sec.list->items[i];
      // A withdrawn entry is dropped whether or not it is an alias.
      if (item.type == DIGEST_WITHDRAWN) continue;
      out.push_back({item.name, item.alias_of != nullptr});
    }
  } else {
    // This path relies on the null-name sentinel that ends the table.
    for (int i = 0; sec.choices[i].name; i++)
      out.push_back({sec.choices[i].name, sec.choices[i].is_alias});
  }
  return out;
}

// The limit counts the item text accumulated on a line, including each piece's leading space but
// not the three-space indent print_wrapped adds.
constexpr size_t VERSION_LINE_MAX = 74;

static std::string item_text(const char* item) {
  // Every item is used as a printf format with 64 as its argument. So "%d-bit files" becomes
  // "64-bit files", and items without "%d" come out unchanged. The result is cut to 63 characters.
  char buf[64];
  std::snprintf(buf, sizeof buf, item, 64);
  return buf;
}

// Items one after another, wrapped so that no line holds more than 74
// characters of item text.
static void print_wrapped(std::FILE* f, const std::vector<std::string>& pieces) {
  // Wrapping is greedy. A line is flushed only when it already holds text and the next piece would
  // push it past 74 characters. For example, a 70-character line followed by " inplace," (9
  // characters) gives 79, so the line is printed and " inplace," starts the next one. A single
  // piece longer than 74 characters still gets a line of its own.
  std::string line;
  for (const auto& piece : pieces) {
    if (!line.empty() && line.size() + piece.size() > VERSION_LINE_MAX) {
      std::fprintf(f, "   %s\n", line.c_str());
      line.clear();
    }
    line += piece;
  }
  // The last line is printed even when it is empty, so an empty piece list still yields one
  // indented line.
  std::fprintf(f, "   %s\n", line.c_str());
}

// The header lines come first, then each section. Item sections are wrapped; list sections are
// printed on one unwrapped line under the full header.
static void print_version_human(std::FILE* f) {
  std::fprintf(f, "%s  version %s  protocol version %d%s\n", KORVO_NAME, KORVO_VERSION,
               KORVO_PROTOCOL, "");
  std::fprintf(f, "Copyright %s\n", KORVO_COPYRIGHT);
  std::fprintf(f, "Web site: %s\n", KORVO_URL);
  for (const auto& sec : version_sections) {
    if (sec.items) {
      // Skips the leading '*' of an item-section header.
      std::fprintf(f, "%s:\n", sec.header + 1);
      std::vector<std::string> pieces;
      for (int i = 0; sec.items[i]; i++)
        pieces.push_back(" " + item_text(sec.items[i]) + (sec.items[i + 1] ? "," : ""));
      print_wrapped(f, pieces);
    } else {
      std::string list;
      for (const auto& n : list_names(sec)) {
        // An alias is glued to the text before it, so names a, b (alias), c give "a (b) c".
        if (n.is_alias) {
          list += " (" + std::string(n.name) + ")";
        } else {
          if (!list.empty()) list += ' ';
          list += n.name;
        }
      }
      std::fprintf(f, "%s:\n", sec.header);
      std::fprintf(f, "    %s\n", list.c_str());
    }
  }
  std::fprintf(f, "\n");
  std::fprintf(f, "%s.  It is free software: you may\n", KORVO_CAVEAT);
  std::fprintf(f, "redistribute it under the terms of its licence (%s); see the licence text\n",
               KORVO_LICENSE);
  std::fprintf(f, "that comes with the source for the details.\n");
}

// Turns spaces and dashes into underscores, so "hardlink-specials" becomes "hardlink_specials".
static std::string json_key(std::string key) {
  for (auto& c : key)
    if (c == ' ' || c == '-') c = '_';
  return key;
}

// One capability or optimization item as a JSON member (without separator).
static std::string json_member(const std::string& item) {
  // Four shapes are tried in order. An item like "64-bit long ints", with only digits before "-bit
  // ", becomes a number keyed on the following words with their last character replaced by "_"
  // plus "bits": "long ints" → "long_int_bits": 64. A "no " prefix gives false ("no ACLs" →
  // "ACLs": false). Other text with a space gives a string value from its first word ("optional
  // secluded-args" → "secluded_args": "optional"). Anything else gives true.
  size_t dash = item.find("-bit ");
  if (dash != std::string::npos && dash > 0 &&
      std::isdigit((unsigned char)item[0]) &&
      item.find_first_not_of("0123456789") == dash) {
    std::string words = item.substr(dash + 5);
    words.back() = '_';
    return " \"" + json_key(words) + "bits\": " + item.substr(0, dash);
  }
  if (item.compare(0, 3, "no ") == 0) return " \"" + json_key(item.substr(3)) + "\": false";
  size_t space = item.find(' ');
  if (space != std::string::npos)
    return " \"" + json_key(item.substr(space + 1)) + "\": \"" + item.substr(0, space) + "\"";
  return " \"" + json_key(item) + "\": true";
}

// Each top-level member is written as a separator, a newline, then the member, so the member
// before it needs no trailing comma. The object closes with "\n}" and no final newline.
static void print_version_json(std::FILE* f) {
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", '{', "program", KORVO_NAME);
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "version", KORVO_VERSION);
  char proto[32];
  std::snprintf(proto, sizeof proto, "%d.%d", KORVO_PROTOCOL, KORVO_SUBPROTOCOL);
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "protocol", proto);
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "copyright", KORVO_COPYRIGHT);
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "url", KORVO_URL);
  // An item section opens a nested object. print_wrapped ends its last member with a newline, so
  // the closing "  }" is written only when the next section starts or after the loop.
  bool section_open = false;
  for (const auto& sec : version_sections) {
    if (sec.items) {
      if (section_open) std::fprintf(f, "  }");
      // The key drops the star and lowercases the first letter: "*Capabilities" → "capabilities".
      std::fprintf(f, ",\n  \"%c%s\": {\n", std::tolower((unsigned char)sec.header[1]),
                   sec.header + 2);
      section_open = true;
      std::vector<std::string> pieces;
      for (int i = 0; sec.items[i]; i++)
        pieces.push_back(json_member(item_text(sec.items[i])) + (sec.items[i + 1] ? "," : ""));
      print_wrapped(f, pieces);
    } else {
      if (section_open) std::fprintf(f, "  }");
      section_open = false;
      std::string key;
      for (const char* c = sec.header; *c; c++)
        key += *c == ' ' ? '_' : (char)std::tolower((unsigned char)*c);
      std::fprintf(f, ",\n  \"%s\": [\n   ", key.c_str());
      std::vector<const char*> names;
      for (const auto& n : list_names(sec))
        if (!n.is_alias) names.push_back(n.name);
      for (size_t i = 0; i < names.size(); i++)
        std::fprintf(f, " \"%s\"%s", names[i], i + 1 < names.size() ? "," : "");
      std::fprintf(f, "\n  ]");
    }
  }
  if (section_open) std::fprintf(f, "  }");
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "license", KORVO_LICENSE);
  std::fprintf(f, "%c\n  \"%s\": \"%s\"", ',', "caveat", KORVO_CAVEAT);
  std::fprintf(f, "\n}");
  std::fflush(f);
}

// Output always goes to stdout, which is flushed after either format.
void print_version(bool machine_readable) {
  if (machine_readable)
    print_version_json(stdout);
  else
    print_version_human(stdout);
  std::fflush(stdout);
}

// A null option marks a continuation row: its text is printed under the text column of the row
// above.
struct help_row {
  const char* option;  // null: continuation of the row above
  const char* text;
};

static const help_row client_help_rows[] = {
    {"--verbose, -v", "increase verbosity"},
    {"--info=FLAGS", "fine-grained informational verbosity"},
    {"--debug=FLAGS", "fine-grained debug verbosity"},
    {"--stderr=e|a|c", "change stderr output mode (default: errors)"},
    {"--quiet, -q", "suppress non-error messages"},
    {"--no-motd", "suppress daemon-mode MOTD"},
    {"--checksum, -c", "skip based on checksum, not mod-time & size"},
    {"--archive, -a", "archive mode is -rlptgoD (no -A,-X,-U,-N,-H)"},
    {"--no-OPTION", "turn off an implied OPTION (e.g. --no-D)"},
    {"--recursive, -r", "recurse into directories"},
    {"--inc-recursive, --i-r", "enable incremental recursion"},
    {"--no-inc-recursive", "disable incremental recursion"},
    {"--no-i-r", "same as --no-inc-recursive"},
    {"--relative, -R", "use relative path names"},
    {"--no-implied-dirs", "don't send implied directories with --relative"},
    {"--backup, -b", "make backups (see --suffix & --backup-dir)"},
    {"--backup-dir=DIR", "make backups into hierarchy based in DIR"},
    {"--suffix=SUFFIX", "backup suffix (default ~ w/o --backup-dir)"},
    {"--update, -u", "skip files that are newer on the receiver"},
    {"--inplace", "update destination files in-place"},
    {"--append", "append data onto shorter files"},
    {"--append-verify", "--append w/old data in file checksum"},
    {"--dirs, -d", "transfer directories without recursing"},
    {"--old-dirs", "works like --dirs when talking to old korvo"},
    {"--old-d", "same as --old-dirs"},
    {"--mkpath", "create destination's missing path components"},
    {"--links, -l", "copy symlinks as symlinks"},
    {"--copy-links, -L", "transform symlink into referent file/directory"},
    {"--copy-unsafe-links", "only \"unsafe\" symlinks are transformed"},
    {"--safe-links", "ignore symlinks that point outside the tree"},
    {"--insecure-links", "follow attacker-owned symlinks in operator paths"},
    {"--confine-root=DIR", "refuse operator paths resolving outside DIR"},
    {"--munge-links", "munge symlinks to make them safe & unusable"},
    {"--copy-dirlinks, -k", "transform symlink to directory into referent directory"},
    {"--keep-dirlinks, -K", "treat symlinked directory on receiver as directory"},
    {"--hard-links, -H", "preserve hard links"},
    {"--perms, -p", "preserve permissions"},
    {"--executability, -E", "preserve executability"},
    {"--chmod=CHMOD", "affect file and/or directory permissions"},
    {"--acls, -A", "preserve ACLs (implies --perms)"},
    {"--xattrs, -X", "preserve extended attributes"},
    {"--owner, -o", "preserve owner (super-user only)"},
    {"--group, -g", "preserve group"},
    {"--devices", "preserve device files (super-user only)"},
    {"--copy-devices", "copy device contents as a regular file"},
    {"--write-devices", "write to devices as files (implies --inplace)"},
    {"--specials", "preserve special files"},
    {"--drop-D", "receiver refuses to create devices/specials"},
    {"-D", "same as --devices --specials"},
    {"--times, -t", "preserve modification times"},
    {"--atimes, -U", "preserve access (use) times"},
    {"--open-noatime", "avoid changing the atime on opened files"},
    {"--crtimes, -N", "preserve create times (newness)"},
    {"--omit-dir-times, -O", "omit directories from --times"},
    {"--omit-link-times, -J", "omit symlinks from --times"},
    {"--super", "receiver attempts super-user activities"},
    {"--fake-super", "store/recover privileged attrs using xattrs"},
    {"--sparse, -S", "turn sequences of nulls into sparse blocks"},
    {"--preallocate", "allocate dest files before writing them"},
    {"--dry-run, -n", "perform a trial run with no changes made"},
    {"--whole-file, -W", "copy files whole (w/o delta-xfer algorithm)"},
    {"--no-whole-file, --no-W", "use the delta-xfer algorithm"},
    {"--checksum-choice=STR", "choose the checksum algorithm (aka --cc)"},
    {"--one-file-system, -x", "don't cross filesystem boundaries"},
    {"--block-size=SIZE, -B", "force a fixed checksum block-size"},
    {"--rsh=COMMAND, -e", "specify the remote shell to use"},
    {"--korvo-path=PROGRAM", "specify the korvo to run on remote machine"},
    {"--existing", "skip creating new files on receiver"},
    {"--ignore-non-existing", "skip creating new files on receiver"},
    {"--ignore-existing", "skip updating files that exist on receiver"},
    {"--remove-source-files", "sender removes synchronized files (non-directory)"},
    {"--del", "an alias for --delete-during"},
    {"--delete", "delete extraneous files from dest directories"},
    {"--delete-before", "receiver deletes before xfer, not during"},
    {"--delete-during", "receiver deletes during the transfer"},
    {"--delete-delay", "find deletions during, delete after"},
    {"--delete-after", "receiver deletes after transfer, not during"},
    {"--delete-excluded", "also delete excluded files from dest directories"},
    {"--ignore-missing-args", "ignore missing source arguments without error"},
    {"--delete-missing-args", "delete missing source arguments from destination"},
    {"--ignore-errors", "delete even if there are I/O errors"},
    {"--force", "force deletion of directories even if not empty"},
    {"--max-delete=NUM", "don't delete more than NUM files"},
    {"--max-size=SIZE", "don't transfer any file larger than SIZE"},
    {"--min-size=SIZE", "don't transfer any file smaller than SIZE"},
    {"--max-alloc=SIZE", "change a limit relating to memory alloc"},
    {"--partial", "keep partially transferred files"},
    {"--partial-dir=DIR", "put a partially transferred file into DIR"},
    {"--delay-updates", "put all updated files into place at end"},
    {"--delay-symlinks", "create symlinks after all files are in place"},
    {"--prune-empty-dirs, -m", "prune empty directory chains from file-list"},
    {"--numeric-ids", "don't map uid/gid values by user/group name"},
    {"--usermap=STRING", "custom username mapping"},
    {"--groupmap=STRING", "custom groupname mapping"},
    {"--chown=USER:GROUP", "simple username/groupname mapping"},
    {"--timeout=SECONDS", "set I/O timeout in seconds"},
    {"--contimeout=SECONDS", "set daemon connection timeout in seconds"},
    {"--ignore-times, -I", "don't skip files that match size and time"},
    {"--size-only", "skip files that match in size"},
    {"--modify-window=NUM, -@", "set the accuracy for mod-time comparisons"},
    {"--temp-dir=DIR, -T", "create temporary files in directory DIR"},
    {"--fuzzy, -y", "find similar file for basis if no dest file"},
    {"--compare-dest=DIR", "also compare destination files relative to DIR"},
    {"--copy-dest=DIR", "... and include copies of unchanged files"},
    {"--link-dest=DIR", "hardlink to files in DIR when unchanged"},
    {"--compress, -z", "compress file data during the transfer"},
    {"--compress-choice=STR", "choose the compression algorithm (aka --zc)"},
    {"--compress-level=NUM", "explicitly set compression level (aka --zl)"},
    {"--compress-threads=NUM", "explicitly set compression threads (aka --zt)"},
    {"--skip-compress=LIST", "skip compressing files with suffix in LIST"},
    {"--cvs-exclude, -C", "auto-ignore files in the same way CVS does"},
    {"--filter=RULE, -f", "add a file-filtering RULE"},
    {"-F", "same as --filter='dir-merge /.korvo-filter'"},
    {nullptr, "repeated: --filter='- .korvo-filter'"},
    {"--exclude=PATTERN", "exclude files matching PATTERN"},
    {"--exclude-from=FILE", "read exclude patterns from FILE"},
    {"--include=PATTERN", "don't exclude files matching PATTERN"},
    {"--include-from=FILE", "read include patterns from FILE"},
    {"--files-from=FILE", "read list of source-file names from FILE"},
    {"--old-args", "disable the modern argument-protection idiom"},
    {"--secluded-args, -s", "use the protocol to safely send the arguments"},
    {"--trust-sender", "trust the remote sender's file list"},
    {"--copy-as=USER[:GROUP]", "specify user & optional group for the copy"},
    {"--address=ADDRESS", "bind address for outgoing socket to daemon"},
    {"--port=PORT", "specify double-colon alternate port number"},
    {"--sockopts=OPTIONS", "specify custom TCP options"},
    {"--blocking-io", "use blocking I/O for the remote shell"},
    {"--outbuf=N|L|B", "set out buffering to None, Line, or Block"},
    {"--stats", "give some file-transfer stats"},
    {"--8-bit-output, -8", "leave high-bit chars unescaped in output"},
    {"--human-readable, -h", "output numbers in a human-readable format"},
    {"--progress", "show progress during transfer"},
    {"-P", "same as --partial --progress"},
    {"--itemize-changes, -i", "output a change-summary for all updates"},
    {"--remote-option=OPT, -M", "send OPTION to the remote side only"},
    {"--out-format=FORMAT", "output updates using the specified FORMAT"},
    {"--log-file=FILE", "log what we're doing to the specified FILE"},
    {"--log-file-format=FMT", "log updates using the specified FMT"},
    {"--password-file=FILE", "read daemon-access password from FILE"},
    {"--early-input=FILE", "use FILE for daemon's early exec input"},
    {"--list-only", "list the files instead of copying them"},
    {"--bwlimit=RATE", "limit socket I/O bandwidth"},
    {"--stop-after=MINS", "Stop korvo after MINS minutes have elapsed"},
    {"--stop-at=y-m-dTh:m", "Stop korvo at the specified point in time"},
    {"--fsync", "fsync every written file"},
    {"--write-batch=FILE", "write a batched update to FILE"},
    {"--only-write-batch=FILE", "like --write-batch but w/o updating dest"},
    {"--read-batch=FILE", "read a batched update from FILE"},
    {"--protocol=NUM", "force an older protocol version to be used"},
    {"--iconv=CONVERT_SPEC", "request charset conversion of filenames"},
    {"--checksum-seed=NUM", "set block/file checksum seed (advanced)"},
    {"--ipv4, -4", "prefer IPv4"},
    {"--ipv6, -6", "prefer IPv6"},
    {"--nice=SETTINGS", "adjust korvo CPU and I/O priorities"},
    {"--no-nice", "clear earlier --nice settings"},
    {"--version, -V", "print the version + other info and exit"},
    {"--help, -h (*)", "show this help (* -h is help only on its own)"},
};

static const help_row daemon_help_rows[] = {
    {"--daemon", "run as an korvo daemon"},
    {"--address=ADDRESS", "bind to the specified address"},
    {"--bwlimit=RATE", "limit socket I/O bandwidth"},
    {"--config=FILE", "specify alternate korvod.conf file"},
    {"--dparam=OVERRIDE, -M", "override global daemon config parameter"},
    {"--no-detach", "do not detach from the parent"},
    {"--port=PORT", "listen on alternate port number"},
    {"--log-file=FILE", "override the \"log file\" setting"},
    {"--log-file-format=FMT", "override the \"log format\" setting"},
    {"--sockopts=OPTIONS", "specify custom TCP options"},
    {"--nice=SETTINGS", "adjust daemon process CPU and I/O priorities"},
    {"--no-nice", "clear earlier --nice settings"},
    {"--verbose, -v", "increase verbosity"},
    {"--ipv4, -4", "prefer IPv4"},
    {"--ipv6, -6", "prefer IPv6"},
    {"--help, -h", "show this help (when used with --daemon)"},
};

// The option is left-justified in 24 columns plus a space, so the text starts after 25 characters.
// Continuation rows print 25 spaces to line up with it. An option longer than 24 characters pushes
// its text further right.
static void print_help_rows(std::FILE* f, const help_row* rows, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (rows[i].option)
      std::fprintf(f, "%-24s %s\n", rows[i].option, rows[i].text);
    else
      std::fprintf(f, "%25s%s\n", "", rows[i].text);
  }
}

// Prints the full human version text first, then the synopsis and the client option table.
// Everything goes to the given stream, which is flushed at the end.
void usage(std::FILE* f) {
  print_version_human(f);
  std::fprintf(f, "\n");
  std::fprintf(f, "korvo is a file transfer program capable of efficient remote update\n");
  std::fprintf(f, "via a fast differencing algorithm.\n");
  std::fprintf(f, "\n");
  std::fprintf(f, "Usage: korvo [OPTION]... SRC [SRC]... DEST\n");
  std::fprintf(f, "  or   korvo [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n");
  std::fprintf(f, "  or   korvo [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n");
  std::fprintf(f, "  or   korvo [OPTION]... SRC [SRC]... korvo://[USER@]HOST[:PORT]/DEST\n");
  std::fprintf(f, "  or   korvo [OPTION]... [USER@]HOST:SRC [DEST]\n");
  std::fprintf(f, "  or   korvo [OPTION]... [USER@]HOST::SRC [DEST]\n");
  std::fprintf(f, "  or   korvo [OPTION]... korvo://[USER@]HOST[:PORT]/SRC [DEST]\n");
  std::fprintf(f, "The ':' usages connect via remote shell, while '::' & 'korvo://' usages connect\n");
  std::fprintf(f, "to an korvo daemon, and require SRC or DEST to start with a module name.\n");
  std::fprintf(f, "\n");
  std::fprintf(f, "Options\n");
  print_help_rows(f, client_help_rows, sizeof client_help_rows / sizeof client_help_rows[0]);
  std::fprintf(f, "\n");
  std::fprintf(f, "Use \"korvo --daemon --help\" to see the daemon-mode command-line options.\n");
  std::fprintf(f, "Please see the korvo(1) and korvod.conf(5) manpages for full documentation.\n");
  std::fprintf(f, "See %s for updates, bug reports, and answers\n", KORVO_URL);
  std::fflush(f);
}

// Same layout as usage but with the daemon synopsis and table, and no option heading.
void daemon_usage(std::FILE* f) {
  print_version_human(f);
  std::fprintf(f, "\n");
  std::fprintf(f, "Usage: korvo --daemon [OPTION]...\n");
  print_help_rows(f, daemon_help_rows, sizeof daemon_help_rows / sizeof daemon_help_rows[0]);
  std::fprintf(f, "\n");
  std::fprintf(f, "If you were not trying to invoke korvo as a daemon, avoid using any of the\n");
  std::fprintf(f, "daemon-specific korvo options.  See also the korvod.conf(5) manpage.\n");
  std::fflush(f);
}
