/*
 * Turns a command line into pipelines of simple commands, and an argument list into flags and
 * positional words. Parser walks the line once with a single position: Parse handles operators,
 * asks ParseRedirect whether a redirection starts here, and otherwise lets ParseWord collect one
 * word with its quotes and variables. A pipeline records the operator that follows it, so the
 * caller decides what to run from the previous status. ParseFlags works separately, on words
 * already split, and stores each value under the flag's long name.
 */
#include "shell_parser.h"

#include <cctype>

namespace korven::devsim {
namespace {

// Splits a command line the way bash does for the constructs we support.
class Parser {
 public:
  // Keeps a reference to `line`, which must outlive the parser; the user name is copied.
  Parser(const std::string& line, const std::string& user) : s_(line), user_(user) {}

  // Appends to *out as it goes, so after a failure *out may hold the pipelines that came before
  // the error.
  bool Parse(std::vector<Pipeline>* out, std::string* err) {
    Pipeline pipe;
    SimpleCommand cmd;
    // Ends the current command at an operator. An empty command there is an error: in "a | | b"
    // the second "|" finds nothing before it and is named in the message.
    auto finish_command = [&](const std::string& token) -> bool {
      if (cmd.argv.empty() && cmd.redirects.empty()) {
        *err = "bash: -c: line 1: syntax error near unexpected token `" + token + "'";
        return false;
      }
      pipe.commands.push_back(std::move(cmd));
      cmd = {};
      return true;
    };
    while (true) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      // Reached only where a word could start, since ParseWord takes any later "#" as plain text:
      // "a#b" stays one word. The line feed is left in place so that it still ends the command.
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      Op op = Op::kNone;
      std::string token;
      if (c == '\n' || c == ';') {
        op = Op::kSemi, token = std::string(1, c), ++pos_;
      } else if (s_.compare(pos_, 2, "&&") == 0) {
        op = Op::kAnd, token = "&&", pos_ += 2;
      } else if (s_.compare(pos_, 2, "||") == 0) {
        op = Op::kOr, token = "||", pos_ += 2;
      } else if (c == '|') {
        op = Op::kPipe, token = "|", ++pos_;
      } else if (c == '&' && s_.compare(pos_, 2, "&>") != 0) {
        op = Op::kSemi, token = "&", ++pos_;  // no job control: run in order
      }
      if (op != Op::kNone) {
        // Also lets a list go on after "&&" or "||" at the end of a line, because the earlier
        // pipeline has been stored and nothing new has begun.
        if (op == Op::kSemi && token == "\n" && cmd.argv.empty() && cmd.redirects.empty() &&
            pipe.commands.empty()) {
          continue;  // blank line
        }
        if (!finish_command(token == "\n" ? "newline" : token)) return false;
        // "|" leaves the pipeline open for the next command. "a | b && c" gives a pipeline of a
        // and b with next = kAnd, then one of c with next = kNone.
        if (op != Op::kPipe) {
          pipe.next = op;
          out->push_back(std::move(pipe));
          pipe = {};
        }
        continue;
      }
      Redirect r;
      // Tried before ParseWord so that the 2 in "2>log" names a descriptor. In "a2>log" ParseWord
      // takes "a2" first, and the ">" then applies to descriptor 1.
      if (ParseRedirect(&r)) {
        SkipBlanks();
        // For ">&" ParseRedirect has already filled in the target digit; the other forms take the
        // next word as their target.
        if (r.op != ">&" || r.target.empty()) {
          std::string word;
          if (!ParseWord(&word, err)) return false;
          // quoted_ tells an empty name written as "" from a target that is not there.
          if (word.empty() && !quoted_) {
            *err = "bash: -c: line 1: syntax error near unexpected token `newline'";
            return false;
          }
          r.target = word;
        }
        cmd.redirects.push_back(r);
        continue;
      }
      std::string word;
      if (!ParseWord(&word, err)) return false;
      cmd.argv.push_back(word);
    }
    // End of input closes the last command without an operator. A trailing ";" is accepted, while
    // a trailing "|", "&&" or "||" still needs a command and is an error.
    if (!cmd.argv.empty() || !cmd.redirects.empty()) {
      pipe.commands.push_back(std::move(cmd));
    } else if (!pipe.commands.empty()) {
      *err = "bash: -c: line 1: syntax error: unexpected end of file";
      return false;
    } else if (!out->empty() && (out->back().next == Op::kAnd || out->back().next == Op::kOr)) {
      *err = "bash: -c: line 1: syntax error: unexpected end of file";
      return false;
    }
    if (!pipe.commands.empty()) out->push_back(std::move(pipe));
    return true;
  }

 private:
  // Calls itself after a joined line, because the next line may begin with blanks or another join.
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    // A backslash before a line feed joins the lines.
    if (s_.compare(pos_, 2, "\\\n") == 0) {
      pos_ += 2;
      SkipBlanks();
    }
  }

  // Recognises "[n]>", "[n]>>", "[n]<", "&>", "[n]>&m" at the current position.
  bool ParseRedirect(Redirect* r) {
    // Works on a copy of the position, so that on false pos_ has not moved and the caller can read
    // the same text as a word.
    size_t p = pos_;
    int fd = -1;
    if (s_.compare(p, 2, "&>") == 0) {
      r->fd = -1;  // both streams
      r->op = ">";
      pos_ = p + 2;
      return true;
    }
    // Takes a digit only when ">" or "<" follows directly, so "2 >log" keeps 2 as an ordinary
    // word.
    if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p])) && p + 1 < s_.size() &&
        (s_[p + 1] == '>' || s_[p + 1] == '<')) {
      fd = s_[p] - '0';
      ++p;
    }
    if (p >= s_.size() || (s_[p] != '>' && s_[p] != '<')) return false;
    if (s_[p] == '<') {
      r->fd = fd < 0 ? 0 : fd;
      r->op = "<";
      pos_ = p + 1;
      return true;
    }
    // Without a digit, output redirections mean descriptor 1, as "<" above means 0. ">>" is tested
    // before the plain ">", which would match its first character.
    r->fd = fd < 0 ? 1 : fd;
    if (s_.compare(p, 2, ">>") == 0) {
      r->op = ">>";
      pos_ = p + 2;
    } else if (s_.compare(p, 2, ">&") == 0 && p + 2 < s_.size() &&
               std::isdigit(static_cast<unsigned char>(s_[p + 2]))) {
      // "2>&1" ends up as fd 2, op ">&" and target "1".
      r->op = ">&";
      r->target = std::string(1, s_[p + 2]);
      pos_ = p + 3;
    } else {
      r->op = ">";
      pos_ = p + 1;
    }
    return true;
  }

  // Starts with pos_ on the "$" and moves it past the name. For user dev, "$HOME/x" becomes
  // "/home/dev/x"; other names add nothing.
  void Expand(std::string* out) {
    // $NAME or ${NAME}; only the login's own variables are set.
    size_t p = pos_ + 1;
    std::string name;
    bool braces = p < s_.size() && s_[p] == '{';
    if (braces) ++p;
    while (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) {
      name += s_[p++];
    }
    // No usable name: a literal "$" is kept and only that character is passed, so in "${USER"
    // without its closing brace the rest is read as plain text.
    if (name.empty() || (braces && (p >= s_.size() || s_[p] != '}'))) {
      *out += '$';
      ++pos_;
      return;
    }
    if (braces) ++p;
    pos_ = p;
    if (name == "HOME") *out += "/home/" + user_;
    if (name == "USER" || name == "LOGNAME") *out += user_;
  }

  // Appends piece after piece until an unquoted blank or operator, so a'b c'"d" is the single word
  // "ab cd". The character that ends the word is left for Parse.
  bool ParseWord(std::string* word, std::string* err) {
    quoted_ = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '&' || c == '>' ||
          c == '<') {
        break;
      }
      if (c == '\'') {
        quoted_ = true;
        // Nothing is special between single quotes, not even a backslash, so the next quote ends
        // the piece.
        size_t end = s_.find('\'', pos_ + 1);
        if (end == std::string::npos) {
          *err = "bash: -c: line 1: unexpected EOF while looking for matching `''";
          return false;
        }
        *word += s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
      } else if (c == '"') {
        quoted_ = true;
        ++pos_;
        bool closed = false;
        while (pos_ < s_.size()) {
          char d = s_[pos_];
          if (d == '"') {
            closed = true;
            ++pos_;
            break;
          }
          // Inside double quotes a backslash escapes only these five characters; before others it
          // is kept, so "\n" stays a backslash and an n.
          if (d == '\\' && pos_ + 1 < s_.size() &&
              std::string("\"\\$`\n").find(s_[pos_ + 1]) != std::string::npos) {
            // An escaped line feed vanishes together with its backslash, which joins the two
            // lines.
            if (s_[pos_ + 1] != '\n') *word += s_[pos_ + 1];
            pos_ += 2;
          } else if (d == '$') {
            Expand(word);
          } else {
            *word += d;
            ++pos_;
          }
        }
        if (!closed) {
          *err = "bash: -c: line 1: unexpected EOF while looking for matching `\"'";
          return false;
        }
      } else if (c == '\\') {
        if (pos_ + 1 < s_.size()) {
          if (s_[pos_ + 1] != '\n') *word += s_[pos_ + 1];
          pos_ += 2;
        } else {
          ++pos_;
        }
      } else if (c == '$') {
        Expand(word);
      } else {
        *word += c;
        ++pos_;
      }
    }
    return true;
  }

  const std::string& s_;
  std::string user_;
  // Must not exceed s_.size(), because std::string::compare throws for a start beyond the end;
  // being equal to it is allowed.
  size_t pos_ = 0;
  // Whether the last word read contained quotes; ParseWord resets it at its start.
  bool quoted_ = false;
};

}  // namespace

bool ParseCommandLine(const std::string& line, const std::string& user, std::vector<Pipeline>* out,
                      std::string* error) {
  return Parser(line, user).Parse(out, error);
}

// The last of repeated flags wins. An absent flag and an empty value both give "", so use Has() to
// tell them apart.
std::string Flags::Last(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.back();
}

const std::vector<std::string>& Flags::All(const std::string& name) const {
  // Static, so the reference returned for an absent flag stays valid after the call.
  static const std::vector<std::string> kNone;
  auto it = values.find(name);
  return it == values.end() ? kNone : it->second;
}

// Parses `argv` from `start`. `interspersed` false stops at the first
// positional argument (docker run: the rest belongs to the container).
bool ParseFlags(const std::vector<std::string>& argv, size_t start,
                const std::vector<FlagSpec>& spec, bool interspersed, Flags* flags,
                std::string* error) {
  auto by_long = [&](const std::string& n) -> const FlagSpec* {
    for (const auto& f : spec)
      if (n == f.long_name) return &f;
    return nullptr;
  };
  auto by_short = [&](char c) -> const FlagSpec* {
    for (const auto& f : spec)
      if (f.short_name == c) return &f;
    return nullptr;
  };
  for (size_t i = start; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Everything after "--" is positional, even words with a leading dash; the "--" itself is
    // dropped.
    if (a == "--") {
      flags->args.insert(flags->args.end(), argv.begin() + i + 1, argv.end());
      return true;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2), value;
      // Splits at the first "=" only: "--env=A=b" gives the name "env" and the value "A=b".
      size_t eq = name.find('=');
      bool has_value = eq != std::string::npos;
      // The value has to be cut out first, since the second assignment shortens the string it
      // comes from.
      if (has_value) value = name.substr(eq + 1), name = name.substr(0, eq);
      const FlagSpec* f = by_long(name);
      if (!f) {
        *error = "unknown flag: --" + name;
        return false;
      }
      if (f->takes_value && !has_value) {
        if (i + 1 >= argv.size()) {
          *error = "flag needs an argument: --" + name;
          return false;
        }
        value = argv[++i];
      }
      // A flag that takes no value still keeps one given with "=": "--x=false" stores "false", so
      // Has() is true and only Last() shows the difference.
      flags->values[f->long_name].push_back(f->takes_value || has_value ? value : "true");
      continue;
    }
    // A lone "-" is not a flag and falls through to the positional words.
    if (a.size() > 1 && a[0] == '-') {
      // "-aqf name=x" sets a and q to "true", and f, the last letter, takes the next word. In
      // "-fname=x" the rest of the word is the value.
      for (size_t j = 1; j < a.size(); ++j) {
        const FlagSpec* f = by_short(a[j]);
        if (!f) {
          *error = std::string("unknown shorthand flag: '") + a[j] + "' in " + a;
          return false;
        }
        if (!f->takes_value) {
          flags->values[f->long_name].push_back("true");
          continue;
        }
        std::string value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
          // Drops one leading "=", so "-f=x" and "-fx" both give "x".
          if (value.starts_with("=")) value.erase(0, 1);
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          *error = std::string("flag needs an argument: '") + a[j] + "' in -" + a[j];
          return false;
        }
        flags->values[f->long_name].push_back(value);
        break;
      }
      continue;
    }
    // With interspersed false, "-d img -x" ends here with args {"img", "-x"}, and -x is never
    // looked up in `spec`.
    if (!interspersed) {
      flags->args.insert(flags->args.end(), argv.begin() + i, argv.end());
      return true;
    }
    flags->args.push_back(a);
  }
  return true;
}

}  // namespace korven::devsim
