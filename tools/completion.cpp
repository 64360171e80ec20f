// Build-time generator of korvo's bash completion script: the option names
// and the words of the options that take a fixed set of them come from the
// tables the parser itself uses, so the script cannot drift from the program.
//
// Usage: korvo_completion_gen OUT   (writes OUT; with no argument, stdout)
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "src/options/options.h"
#include "src/options/output_levels.h"
#include "src/options/usage.h"
#include "src/protocol/checksum_state.h"

// Options of the program talking to itself (the far side of a transfer); a
// user never types them, so offering them would only mislead.
static bool internal_option(std::string_view name) { return name == "server" || name == "sender"; }

static void add_word(std::string& list, std::string_view word) {
  if (!list.empty()) list += ' ';
  list += word;
}

static std::string lower(const char* text) {
  std::string s(text);
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

struct word_lists {
  std::string long_opts;   // "--name", or "--name=" when it takes a value
  std::string short_opts;  // "-x"
  std::string value_opts;  // options whose value may be the next word
  std::string checksum_words;
  std::string compress_words;
  std::string info_words;
  std::string debug_words;
};

static word_lists collect_words() {
  word_lists w;
  for (int i = 0; i < main_option_count(); i++) {
    option_info o = main_option(i);
    if (o.long_name && !internal_option(o.long_name)) {
      std::string name = std::string("--") + o.long_name;
      add_word(w.long_opts, o.takes_arg ? name + "=" : name);
      if (o.takes_arg) add_word(w.value_opts, name);
    }
    if (o.short_name) {
      std::string name = std::string("-") + o.short_name;
      add_word(w.short_opts, name);
      if (o.takes_arg) add_word(w.value_opts, name);
    }
  }
  // "auto" is taken by both choice options before any list is consulted.
  add_word(w.checksum_words, "auto");
  for (int i = 0; i < checksum_list.count; i++)
    if (checksum_list.items[i].type != DIGEST_WITHDRAWN)
      add_word(w.checksum_words, checksum_list.items[i].name);
  add_word(w.compress_words, "auto");
  for (int i = 0; compress_choices[i].name; i++) add_word(w.compress_words, compress_choices[i].name);
  // Category names are matched without regard to case; lower case is what
  // people type.
  const category_table* tables[] = {&info_categories, &debug_categories};
  std::string* targets[] = {&w.info_words, &w.debug_words};
  for (int t = 0; t < 2; t++) {
    for (const char* extra : {"all", "none", "help"}) add_word(*targets[t], extra);
    for (int i = 0; i < tables[t]->count; i++) add_word(*targets[t], lower(tables[t]->items[i].name));
  }
  return w;
}

// The function body. @NAME@ marks where a word list goes; the lists hold
// only option names and plain words, so single quotes need no escaping.
static const char script_template[] = R"SCRIPT(# bash completion for korvo, generated at build time from its option table.
# Load it with "source korvo.bash", or install it as
# share/bash-completion/completions/korvo. Needs bash 4 or later.

_korvo() {
  local long_opts='@LONG@'
  local short_opts='@SHORT@'
  local value_opts=' @VALUE@ '
  local checksum_words='@CHECKSUM@'
  local compress_words='@COMPRESS@'
  local info_words='@INFO@'
  local debug_words='@DEBUG@'

  local cur=${COMP_WORDS[COMP_CWORD]} prev='' before=''
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
  ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD-2]}
  COMPREPLY=()

  # After a bare "--" every word is a path.
  local i options_end=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options_end=1
  done

  # An option's value comes as "--opt=value" in one word, as "--opt" "="
  # "value" when bash splits words at "=", or as "--opt" "value".
  local opt='' value='' lead=''
  if ((!options_end)); then
    if [[ $cur == --*=* ]]; then
      opt=${cur%%=*} value=${cur#*=} lead=$opt=
    elif [[ $cur == = && $prev == --* ]]; then
      opt=$prev
    elif [[ $prev == = && $before == --* ]]; then
      opt=$before value=$cur
    elif [[ $value_opts == *" $prev "* ]]; then
      opt=$prev value=$cur
    fi
  fi

  if [[ -n $opt ]]; then
    local words='' lists=0
    case $opt in
      --checksum-choice|--cc) words=$checksum_words lists=1 ;;
      --compress-choice|--zc) words=$compress_words ;;
      --info) words=$info_words lists=1 ;;
      --debug) words=$debug_words lists=1 ;;
      --rsh|-e)
        mapfile -t COMPREPLY < <(compgen -c -P "$lead" -- "$value")
        return 0 ;;
    esac
    if [[ -n $words ]]; then
      # Comma-separated lists: complete the last item, keep the ones before.
      local done_part='' part=$value w
      if ((lists)) && [[ $value == *,* ]]; then
        done_part=${value%,*}, part=${value##*,}
      fi
      for w in $words; do
        [[ ${w,,} == "${part,,}"* ]] || continue
        # Answer in upper case to someone typing in upper case.
        [[ $part == *[A-Z]* ]] && w=${w^^}
        COMPREPLY+=("$lead$done_part$w")
      done
      return 0
    fi
    # Any other value is taken to be a path; with "--opt=" in the same word
    # the option stays in front of each answer.
    local f
    while IFS= read -r f; do
      [[ -n $lead && -d $f ]] && f+=/
      COMPREPLY+=("$lead$f")
    done < <(compgen -f -- "$value")
    if [[ -n $lead ]]; then
      compopt -o nospace 2>/dev/null
    else
      compopt -o filenames 2>/dev/null
    fi
    return 0
  elif ((!options_end)) && [[ $cur == -* ]]; then
    if [[ $cur == --* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$long_opts" -- "$cur")
    elif [[ $cur == - ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$short_opts $long_opts" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$short_opts" -- "$cur")
    fi
    # "--name=" waits for its value.
    [[ ${COMPREPLY[*]} == *= || ${COMPREPLY[*]} == *"= "* ]] && compopt -o nospace 2>/dev/null
    return 0
  fi

  # A remote path (after "host:"), which cannot be listed from here.
  [[ $cur == : || $prev == : ]] && return 0

  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
  # A word with no slash may also be a host to copy from or to.
  if [[ -n $cur && $cur != */* ]]; then
    local hosts
    mapfile -t hosts < <(compgen -A hostname -S : -- "$cur")
    if ((${#hosts[@]})); then
      COMPREPLY+=("${hosts[@]}")
      compopt -o nospace 2>/dev/null
    fi
  fi
  return 0
}
complete -F _korvo korvo
)SCRIPT";

static std::string fill_template(const word_lists& w) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"@LONG@", &w.long_opts},          {"@SHORT@", &w.short_opts},
      {"@VALUE@", &w.value_opts},        {"@CHECKSUM@", &w.checksum_words},
      {"@COMPRESS@", &w.compress_words}, {"@INFO@", &w.info_words},
      {"@DEBUG@", &w.debug_words},
  };
  std::string text = script_template;
  for (const auto& [mark, value] : fields) {
    size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, std::strlen(mark), *value);
  }
  return text;
}

// A quote would end a single-quoted word list early and break the script.
static bool lists_are_plain(const word_lists& w) {
  for (const std::string* s : {&w.long_opts, &w.short_opts, &w.value_opts, &w.checksum_words,
                               &w.compress_words, &w.info_words, &w.debug_words})
    if (s->find('\'') != std::string::npos) return false;
  return true;
}

int main(int argc, char** argv) {
  word_lists w = collect_words();
  if (!lists_are_plain(w)) {
    std::fprintf(stderr, "korvo_completion_gen: a word list holds a quote\n");
    return 1;
  }
  std::string text = fill_template(w);
  if (argc < 2) return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
  // Written beside the target and renamed, so a failed run leaves no half
  // script for the build to take as current.
  std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
