// The skip-compress suffix set: built from --skip-compress and the "dont
// compress" list on the first file sent, kept as a character tree.
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/delta/token.h"
#include "src/delta/token_coders.h"
#include "src/util/alloc.h"
#include "src/util/role_state.h"
#include "src/util/settings_state.h"

// Space-separated words that init_skip_compress reads outside a daemon when no --skip-compress is
// given. Each entry has the "*." plus plain-suffix form, which is the only form that loop adds to
// the tree.
const char* const DONT_COMPRESS_DEFAULT =
    "*.3g2 *.3gp *.7z *.aac *.ace *.apk *.avi *.bz2 *.deb *.dmg *.ear *.f4v *.flac *.flv *.gpg "
    "*.gz *.iso *.jar *.jpeg *.jpg *.lrz *.lz *.lz4 *.lzma *.lzo *.m1a *.m1v *.m2a *.m2ts *.m2v "
    "*.m4a *.m4b *.m4p *.m4r *.m4v *.mka *.mkv *.mov *.mp1 *.mp2 *.mp3 *.mp4 *.mpa *.mpeg *.mpg "
    "*.mpv *.mts *.odb *.odf *.odg *.odi *.odm *.odp *.ods *.odt *.oga *.ogg *.ogm *.ogv *.ogx "
    "*.opus *.otg *.oth *.otp *.ots *.ott *.oxt *.png *.qt *.rar *.rpm *.rz *.rzip *.spx "
    "*.squashfs *.sxc *.sxd *.sxg *.sxm *.sxw *.sz *.tbz *.tbz2 *.tgz *.tlz *.ts *.txz *.tzo "
    "*.vob *.war *.webm *.webp *.xz *.z *.zip *.zst";

// Folds ASCII only. The tree is built and searched through this same function, so upper-case names
// match lower-case words and other bytes compare unchanged.
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Recurses into children but walks siblings in a loop, so the recursion depth is the length of the
// longest word, not the number of words.
static void free_nodes(suffix_node* node) {
  while (node) {
    suffix_node* next = node->sibling;
    free_nodes(node->child);
    std::free(node);
    node = next;
  }
}

// With the root cleared, skip_compress_match returns false for every name until words are added
// again.
void free_skip_suffixes() {
  free_nodes(tokens.skip_suffixes);
  tokens.skip_suffixes = nullptr;
}

// The node for ch in a sibling list kept in ascending order, made if absent.
static suffix_node* node_for(suffix_node** list, char ch) {
  while (*list && (unsigned char)(*list)->ch < (unsigned char)ch) list = &(*list)->sibling;
  // An existing node is reused, so words with a common prefix share nodes and a repeated word adds
  // nothing.
  if (*list && (*list)->ch == ch) return *list;
  suffix_node* node = new_array0(suffix_node, 1);
  node->ch = ch;
  // Linking in front of the first larger character keeps the ascending order that lets
  // skip_compress_match stop scanning a sibling list early.
  node->sibling = *list;
  *list = node;
  return node;
}

// Adds the word at p..end; "[...]" offers each enclosed character as an
// alternative at that place.
static void add_pattern(suffix_node** list, const char* p, const char* end) {
  // An empty remainder adds nothing, and neither does "[]", whose range of alternatives is empty.
  if (p >= end) return;
  const char* alts = p;
  const char* alts_end = p + 1;
  const char* rest = p + 1;
  // Without a closing ']' the '[' is taken as an ordinary character.
  if (*p == '[') {
    const char* close = static_cast<const char*>(std::memchr(p + 1, ']', (size_t)(end - p - 1)));
    if (close) {
      alts = p + 1;
      alts_end = close;
      rest = close + 1;
    }
  }
  // The rest of the word is added under every alternative, so "mp[34]" gives m, then p, then both
  // 3 and 4 as word ends.
  for (const char* a = alts; a < alts_end; a++) {
    suffix_node* node = node_for(list, *a);
    if (rest >= end)
      node->word_end = true;
    else
      add_pattern(&node->child, rest, end);
  }
}

static void add_suffix(const std::string& word) {
  add_pattern(&tokens.skip_suffixes, word.data(), word.data() + word.size());
}

// Copies exactly len bytes, not up to a NUL, and folds case so the tree only ever holds lower-case
// characters.
static std::string lowered(const char* p, size_t len) {
  std::string s(p, len);
  for (char& c : s) c = lower(c);
  return s;
}

void init_skip_compress() {
  // skip_ready stays set until the state is reset, so later files reuse the set and the levels
  // chosen here.
  if (tokens.skip_ready) return;
  tokens.skip_ready = true;

  const char* given = settings.skip_compress;
  if (given) {
    // Words are slash-separated and empty pieces are dropped, so "//gz//" adds only "gz". Each
    // piece is cut to TOKEN_SUFFIX_MAX bytes (a 36-character word keeps its first 32), and
    // brackets keep their meaning here.
    for (const char* p = given; *p;) {
      const char* slash = std::strchr(p, '/');
      size_t len = slash ? (size_t)(slash - p) : std::strlen(p);
      if (len) add_suffix(lowered(p, len < (size_t)TOKEN_SUFFIX_MAX ? len : TOKEN_SUFFIX_MAX));
      if (!slash) break;
      p = slash + 1;
    }
  }

  const char* list;
  // Outside a daemon, a given --skip-compress replaces the default list. A daemon always adds the
  // module's list from the hook, and a null list adds nothing.
  if (given && !role.am_daemon)
    list = "";
  else if (role.am_daemon)
    list = NEEDED_HOOK(tokens.io, dont_compress)();
  else
    list = DONT_COMPRESS_DEFAULT;
  if (!list) list = "";

  for (const char* p = list; *p;) {
    while (*p == ' ') p++;
    const char* e = p;
    while (*e && *e != ' ') e++;
    if (e > p) {
      std::string word = lowered(p, (size_t)(e - p));
      // A lone "*" puts both zlib levels at the skip level and drops the words added so far; words
      // after it are still added.
      if (word == "*") {
        tokens.base_level = tokens.file_level = tokens.skip_level;
        free_skip_suffixes();
      } else if (word.size() > 2 && word[0] == '*' && word[1] == '.' &&
                 word.find_first_of(".?*", 2) == std::string::npos) {
        // Only "*." followed by a suffix without '.', '?' or '*' gets here, so "*.tar.gz" and
        // "*.g?" are ignored while "*.[ab]z" adds "az" and "bz". These words are not cut to
        // TOKEN_SUFFIX_MAX.
        add_suffix(word.substr(2));
      }
    }
    p = e;
  }
}

// Whether the text after some dot of the name's last component is a word of
// the set.
bool skip_compress_match(const char* name) {
  if (!name || !tokens.skip_suffixes) return false;
  // Only the last path component counts, so a dot in a directory such as "dir.d/" starts no
  // candidate.
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  // Each dot starts a candidate, so "backup.tar.gz" tries "tar.gz" and then "gz".
  for (const char* dot = std::strchr(base, '.'); dot; dot = std::strchr(dot + 1, '.')) {
    const suffix_node* list = tokens.skip_suffixes;
    const suffix_node* node = nullptr;
    const char* s = dot + 1;
    for (; *s; s++) {
      char ch = lower(*s);
      node = list;
      while (node && (unsigned char)node->ch < (unsigned char)ch) node = node->sibling;
      if (!node || node->ch != ch) break;
      list = node->child;
    }
    // The remainder must be consumed whole, end on a word_end node and be non-empty. "trailing."
    // has nothing after its dot, and the candidate "gz.part" stops at its dot.
    if (!*s && node && node->word_end && s > dot + 1) return true;
  }
  return false;
}
