// The banned-calls check: reads the program's own code (everything built into
// guestkeeper: every folder of the source tree but tests/, tools/, bench/ and
// fuzz/) and reports each call that belongs to one of four classes of fault, unless
// the place is one of the exceptions listed below with its reason:
//
//   file     a file opened, created or copied with a call that blocks on a
//            FIFO or a device (fopen, open, creat, quarn_fopen, quarn_copy,
//            the std::fstream family ...): files this program writes go
//            through open_regular_for_writing, files it reads through
//            FOREIGN_FILE or CONFINED_FILE;
//   wait     a sleep or a wait of its own (sleep, nanosleep, quarn_sleep, an
//            Env's sleep, poll or epoll_wait with a time-out, select, pause,
//            a waitpid without WNOHANG ...): waits go through pause_for, which
//            a quit or an abort ends;
//   exit     the process ended on the spot (exit, _exit, abort, quick_exit,
//            std::terminate, raise): the one exit is quarn_exit;
//   path     a path taken into a fixed-size buffer (getcwd, realpath into a
//            buffer, readlink, PATH_MAX, quarn_resolve_filename into a
//            buffer ...): paths are std::string, the working directory read
//            by current_directory.
//
// Comments, string and character literals and #include lines are not read.
// A call is a name followed by "(": member calls (after "." or "->") and
// names qualified by a class of the project's own are other functions (only
// an Env's sleep is matched as a member), and a name after a type is a
// declaration, not a call.
//
//   banned_calls SOURCE_DIR       checks the program's code; exit status 1
//                                 when a place is found or an exception no
//                                 longer matches anything
//   banned_calls --samples DIR    checks the check itself: every line of the
//                                 sample files marked "// BAD" must be
//                                 reported, and no other line
//   banned_calls --exceptions     lists the exceptions with their reasons
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- The rules ----

struct Rule {
  const char* name;  // the called name
  const char* kind;  // file, wait, exit, path
  const char* what;  // the fault, as printed
};

const char* const kFileWhat =
    "a file opened with a call that blocks on a FIFO or a device (write through "
    "open_regular_for_writing, read through FOREIGN_FILE)";
const char* const kWaitWhat =
    "a wait of its own that no quit or abort ends (wait through pause_for)";
const char* const kExitWhat = "the process ended on the spot (end through quarn_exit)";
const char* const kPathWhat =
    "a path taken into a fixed-size buffer (keep paths in std::string; current_directory)";

const Rule kRules[] = {
    {"fopen", "file", kFileWhat},          {"fopen64", "file", kFileWhat},
    {"freopen", "file", kFileWhat},        {"freopen64", "file", kFileWhat},
    {"open", "file", kFileWhat},           {"open64", "file", kFileWhat},
    {"openat", "file", kFileWhat},         {"openat64", "file", kFileWhat},
    {"creat", "file", kFileWhat},          {"creat64", "file", kFileWhat},
    {"quarn_fopen", "file", kFileWhat},    {"quarn_copy", "file", kFileWhat},
    {"sleep", "wait", kWaitWhat},          {"usleep", "wait", kWaitWhat},
    {"nanosleep", "wait", kWaitWhat},      {"clock_nanosleep", "wait", kWaitWhat},
    {"sleep_for", "wait", kWaitWhat},      {"sleep_until", "wait", kWaitWhat},
    {"quarn_sleep", "wait", kWaitWhat},    {"pause", "wait", kWaitWhat},
    {"sigsuspend", "wait", kWaitWhat},     {"select", "wait", kWaitWhat},
    {"pselect", "wait", kWaitWhat},        {"wait", "wait", kWaitWhat},
    {"exit", "exit", kExitWhat},           {"_exit", "exit", kExitWhat},
    {"_Exit", "exit", kExitWhat},          {"abort", "exit", kExitWhat},
    {"quick_exit", "exit", kExitWhat},     {"terminate", "exit", kExitWhat},
    {"raise", "exit", kExitWhat},          {"getcwd", "path", kPathWhat},
    {"getwd", "path", kPathWhat},          {"readlink", "path", kPathWhat},
    {"readlinkat", "path", kPathWhat},     {"quarn_getcwd", "path", kPathWhat},
    {"quarn_resolve_filename", "path", kPathWhat},
};

// Calls that are faults only with some arguments: the time-out of poll and
// epoll_wait (argument 3, allowed when it is 0), the options of waitpid and
// wait4 (allowed with WNOHANG), the buffer of realpath (allowed when null).
struct ArgRule {
  const char* name;
  size_t arg;               // 0-based argument looked at
  const char* allowed[3];   // the argument's texts that make the call sound
  bool contains;            // the argument need only contain the text
  const char* kind;
  const char* what;
};

const ArgRule kArgRules[] = {
    {"poll", 2, {"0"}, false, "wait", kWaitWhat},
    {"ppoll", 2, {"nullptr", "NULL"}, false, "wait", kWaitWhat},
    {"epoll_wait", 3, {"0"}, false, "wait", kWaitWhat},
    {"waitpid", 2, {"WNOHANG"}, true, "wait", kWaitWhat},
    {"wait4", 2, {"WNOHANG"}, true, "wait", kWaitWhat},
    {"realpath", 1, {"nullptr", "NULL", "0"}, false, "path", kPathWhat},
};

// Names that are faults wherever they appear, called or not.
const Rule kNames[] = {
    {"ifstream", "file", kFileWhat},        {"ofstream", "file", kFileWhat},
    {"fstream", "file", kFileWhat},         {"basic_ifstream", "file", kFileWhat},
    {"basic_ofstream", "file", kFileWhat},  {"basic_fstream", "file", kFileWhat},
    {"filebuf", "file", kFileWhat},         {"basic_filebuf", "file", kFileWhat},
    {"PATH_MAX", "path", kPathWhat},        {"MAXPATHLEN", "path", kPathWhat},
};

// ---- The exceptions: each place that may do what its class forbids ----

struct Exception {
  const char* file;      // relative to the source folder
  const char* function;  // the enclosing function as written; null: the whole file
  const char* kind;
  const char* reason;
};

const Exception kExceptions[] = {
    {"support/filesys.cc", "quarn_fopen", "file",
     "the blocking open itself, kept with its own contract; the program opens through "
     "foreign_file.h instead"},
    {"support/filesys.cc", "FILE_LOCK::lock", "file",
     "the slot lock file is opened with O_NONBLOCK (a FIFO there fails at once) and kept "
     "only as a regular file"},
    {"support/foreign_file.cc", "open_regular_at", "file",
     "the non-blocking, regular-files-only open that every read goes through"},
    {"support/foreign_file.cc", "open_regular_fd_unlogged", "file",
     "the non-blocking, regular-files-only open that every write goes through"},
    {"support/confined_file.cc", nullptr, "file",
     "the confined walk of the guest's folder: each step opened with O_NOFOLLOW | "
     "O_NONBLOCK relative to its folder, only regular files kept"},
    {"support/platform_linux.cc", nullptr, "file",
     "the platform layer reads the kernel's own /proc files, which no one can replace"},
    {"support/filesys.cc", "quarn_copy", "file",
     "the copy of the helper library's contract, built on quarn_fopen; the program copies "
     "through FOREIGN_FILE and open_regular_for_writing instead"},
    {"support/md5.cc", "make_random_string", "file",
     "reads the system's /dev/random, which nothing in the slot can replace"},
    {"runtime/graphics.cc", "quarn_graphics_make_shmem", "file",
     "the graphics block is opened read-write (which never waits on a FIFO) with O_NONBLOCK, "
     "and mapped only when it is a regular file"},
    {"inspect/job_check.cc", "QUIET_STDERR", "file",
     "the job checker silences standard error onto /dev/null, which nothing can replace"},
    {"floppy/floppyio.h", nullptr, "file",
     "the floppy image is a std::fstream (see floppyio.cc)"},
    {"floppy/floppyio.cc", nullptr, "file",
     "the image's std::fstream is opened (in open_image) only after open_regular_at found a "
     "regular file, or nothing, at its name"},
    {"support/env.cc", nullptr, "wait", "the clock's own sleep, which pause_for is built on"},
    {"support/wait.cc", nullptr, "wait", "pause_for itself"},
    {"support/util.cc", "quarn_sleep", "wait", "the sleep of the helper library's contract"},
    {"runtime/timer.cc", nullptr, "wait",
     "the timer thread's 0.1 s tick and its hold of a suspended thread: the thread that "
     "acts on quits and aborts, so none can end its wait"},
    {"runtime/backtrace.cc", nullptr, "wait",
     "the crash report waits a millisecond at a time for each thread's answer"},
    {"hypervisor/command_runner.cc", nullptr, "wait",
     "a command's time limit is real time, waited out in 10 ms steps and a poll of the "
     "command's output; the reap after SIGKILL ends with the child"},
    {"runtime/quarn_api.cc", "quarn_exit", "wait",
     "the second thread on its way out waits for the first to end the process"},
    {"runtime/quarn_api.cc", "quarn_exit", "exit", "the one exit of the process"},
    {"runtime/diagnostics.cc", "quarn_catch_signal", "exit",
     "a fatal signal ends the process with the signal's exit status after its report"},
    {"runtime/shmem.cc", nullptr, "exit",
     "a bus error outside the guarded copy of the client's block is raised again with its "
     "default action, as the crash it is"},
    {"hypervisor/vbox_base.cc", "VBOX_BASE::launch_vboxvm", "exit",
     "the forked child whose exec failed ends without running the parent's handlers"},
    {"support/filesys.cc", "current_directory", "path",
     "reads the working directory into a buffer that grows until the path fits"},
};

// ---- Reading the code ----

struct Token {
  std::string text;
  int line;
  bool ident;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips a quoted literal starting at `i` (the opening quote); returns the
// position after the closing one. Lines are counted.
size_t skip_quoted(const std::string& s, size_t i, int& line) {
  const char q = s[i++];
  while (i < s.size() && s[i] != q) {
    if (s[i] == '\\' && i + 1 < s.size()) i++;
    if (s[i] == '\n') line++;
    i++;
  }
  return i + 1;
}

// A raw string R"delim( ... )delim" starting at `i` (the quote after R).
size_t skip_raw(const std::string& s, size_t i, int& line) {
  size_t open = s.find('(', i);
  if (open == std::string::npos) return s.size();
  const std::string end = ")" + s.substr(i + 1, open - i - 1) + "\"";
  size_t close = s.find(end, open);
  if (close == std::string::npos) close = s.size();
  line += static_cast<int>(std::count(s.begin() + static_cast<long>(i),
                                      s.begin() + static_cast<long>(close), '\n'));
  return std::min(s.size(), close + end.size());
}

// Skips a comment or an #include line at `i`, if one starts there.
bool skip_comment(const std::string& s, size_t& i, int& line, bool line_start) {
  if (s.compare(i, 2, "//") == 0) {
    while (i < s.size() && s[i] != '\n') i++;
    return true;
  }
  if (s.compare(i, 2, "/*") == 0) {
    size_t end = s.find("*/", i + 2);
    end = end == std::string::npos ? s.size() : end + 2;
    line += static_cast<int>(std::count(s.begin() + static_cast<long>(i),
                                        s.begin() + static_cast<long>(end), '\n'));
    i = end;
    return true;
  }
  if (line_start && s[i] == '#') {
    size_t j = s.find_first_not_of(" \t", i + 1);
    if (j != std::string::npos && s.compare(j, 7, "include") == 0) {
      while (i < s.size() && s[i] != '\n') i++;
      return true;
    }
  }
  return false;
}

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') line++, line_start = true, i++;
    else if (std::isspace(static_cast<unsigned char>(c))) i++;
    else if (skip_comment(s, i, line, line_start)) continue;
    else if (c == '"' || c == '\'') line_start = false, i = skip_quoted(s, i, line);
    else if (ident_start(c)) {
      size_t j = i;
      while (j < s.size() && ident_char(s[j])) j++;
      std::string word = s.substr(i, j - i);
      const bool raw = j < s.size() && s[j] == '"' && !word.empty() && word.back() == 'R' &&
                       (word == "R" || word == "u8R" || word == "uR" || word == "UR" ||
                        word == "LR");
      const bool prefix = j < s.size() && (s[j] == '"' || s[j] == '\'') &&
                          (word == "u8" || word == "u" || word == "U" || word == "L");
      if (raw) i = skip_raw(s, j, line);
      else if (prefix) i = skip_quoted(s, j, line);
      else out.push_back({word, line, true}), i = j;
      line_start = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && (ident_char(s[j]) || s[j] == '.' || s[j] == '\'' ||
                              ((s[j] == '+' || s[j] == '-') && std::strchr("eEpP", s[j - 1]))))
        j++;
      out.push_back({s.substr(i, j - i), line, false});
      i = j, line_start = false;
    } else {
      const bool two = s.compare(i, 2, "::") == 0 || s.compare(i, 2, "->") == 0;
      out.push_back({s.substr(i, two ? 2 : 1), line, false});
      i += two ? 2 : 1, line_start = false;
    }
  }
  return out;
}

// ---- Scopes: which function a place is in ----

bool is_keyword_before_call(const std::string& w) {
  static const std::set<std::string> k = {"return", "else",  "do",        "case",
                                          "throw",  "new",   "co_return", "co_await",
                                          "delete", "sizeof"};
  return k.count(w) != 0;
}

// The function a body belongs to, from the tokens of the declaration before
// its "{": the name before the first "(" with its qualifiers; empty when the
// braces open a namespace, a class or an initializer instead.
std::string function_of(const std::vector<Token>& decl) {
  for (const Token& t : decl) {
    if (t.text == "namespace" || t.text == "class" || t.text == "struct" ||
        t.text == "union" || t.text == "enum" || t.text == "extern")
      return "";
    if (t.text == "=" || t.text == "(") break;
  }
  for (size_t i = 0; i < decl.size(); i++) {
    if (decl[i].text == "=") return "";
    if (decl[i].text != "(" || i == 0 || !decl[i - 1].ident) continue;
    std::string name = decl[i - 1].text;
    for (size_t j = i - 1; j >= 2 && decl[j - 1].text == "::" && decl[j - 2].ident; j -= 2)
      name = decl[j - 2].text + "::" + name;
    return name;
  }
  return "";
}

struct Place {
  std::string file;
  int line;
  std::string function;
  std::string called;
  const char* kind;
  const char* what;
};

// The argument `n` (0-based) of the call whose "(" is at `open`, as text.
std::string argument(const std::vector<Token>& t, size_t open, size_t n) {
  int depth = 0;
  size_t index = 0;
  std::string text;
  for (size_t i = open + 1; i < t.size(); i++) {
    const std::string& x = t[i].text;
    if (x == "(" || x == "[" || x == "{") depth++;
    if (x == ")" || x == "]" || x == "}") {
      if (depth == 0) break;
      depth--;
    }
    if (x == "," && depth == 0) {
      if (index++ == n) return text;
      continue;
    }
    if (index == n) text += x;
  }
  return index == n ? text : "";
}

bool argument_allows(const ArgRule& r, const std::string& arg) {
  for (const char* a : r.allowed) {
    if (!a) continue;
    if (r.contains ? arg.find(a) != std::string::npos : arg == a) return true;
  }
  return false;
}

// Whether the name at `i`, followed by "(", is a call of the free function
// of that name (an Env's sleep also as a member).
bool is_free_call(const std::vector<Token>& t, size_t i) {
  if (i == 0) return true;
  const std::string& before = t[i - 1].text;
  if (before == "." || before == "->") return t[i].text == "sleep";
  if (before == "::") return i < 2 || !t[i - 2].ident || t[i - 2].text == "std" ||
                             t[i - 2].text == "this_thread";
  if (before == "~") return false;
  // A name right after a type names what is declared.
  if (t[i - 1].ident) return is_keyword_before_call(before);
  if (before == ">" || before == "*" || before == "&") {
    return !(i >= 2 && (t[i - 2].ident || t[i - 2].text == ">"));
  }
  return true;
}

// The rule a call at `i` breaks, or null.
const Rule* broken_rule(const std::vector<Token>& t, size_t i, Rule& scratch) {
  const std::string& name = t[i].text;
  const bool call = i + 1 < t.size() && t[i + 1].text == "(";
  for (const Rule& r : kNames) {
    if (name == r.name) return &r;
  }
  if (!call || !is_free_call(t, i)) return nullptr;
  for (const Rule& r : kRules) {
    if (name == r.name) return &r;
  }
  for (const ArgRule& r : kArgRules) {
    if (name != r.name) continue;
    // Fewer arguments: a function of the project's own of that name.
    const std::string arg = argument(t, i + 1, r.arg);
    if (arg.empty() || argument_allows(r, arg)) continue;
    scratch = Rule{r.name, r.kind, r.what};
    return &scratch;
  }
  return nullptr;
}

struct Scope {
  std::string function;  // empty outside every function
  std::string class_name;  // the body of this class, struct or union; else empty
};

// A class's members and the classes it derives from.
struct ClassInfo {
  std::set<std::string> members;
  std::vector<std::string> bases;
};
typedef std::map<std::string, ClassInfo> Classes;

// The class whose body a "{" after `decl` opens ("class X : public Y"), with
// its bases; an empty name for anything else.
std::string class_opened(const std::vector<Token>& decl, Classes& classes) {
  for (size_t i = 0; i < decl.size(); i++) {
    const std::string& x = decl[i].text;
    if (x == "(" || x == "=") return "";
    if (x != "class" && x != "struct" && x != "union") continue;
    size_t n = i + 1;
    while (n + 1 < decl.size() && decl[n + 1].text == "::") n += 2;  // the last of A::B
    if (n >= decl.size() || !decl[n].ident) return "";
    const std::string name = decl[n].text;
    ClassInfo& info = classes[name];
    for (size_t j = n + 1; j < decl.size(); j++) {
      static const std::set<std::string> skip = {"public", "private", "protected", "virtual",
                                                 "final"};
      if (decl[j].ident && !skip.count(decl[j].text)) info.bases.push_back(decl[j].text);
    }
    return name;
  }
  return "";
}

// Walks the code of one file: `visit` sees each name with its position, the
// function it is in (for a constructor's initializers, the constructor) and
// the class whose body it stands in outside any function (else empty).
template <typename Visit>
void walk(const std::vector<Token>& t, Classes& classes, Visit visit) {
  std::vector<Scope> scopes(1);
  std::vector<Token> decl;  // tokens since the last ";", "{" or "}"
  for (size_t i = 0; i < t.size(); i++) {
    const std::string& x = t[i].text;
    const Scope& current = scopes.back();
    if (x == "{") {
      const std::string f = current.function.empty() ? function_of(decl) : current.function;
      scopes.push_back({f, f.empty() ? class_opened(decl, classes) : ""});
      decl.clear();
    } else if (x == "}" || x == ";") {
      if (x == "}" && scopes.size() > 1) scopes.pop_back();
      decl.clear();
    } else {
      decl.push_back(t[i]);
      if (!t[i].ident) continue;
      visit(i, current.function.empty() ? function_of(decl) : current.function,
            current.class_name);
    }
  }
}

// The member functions that the classes of `t` declare.
void collect_members(const std::vector<Token>& t, Classes& classes) {
  walk(t, classes, [&](size_t i, const std::string& function, const std::string& in_class) {
    if (!in_class.empty() && function.empty() && i + 1 < t.size() && t[i + 1].text == "(" &&
        !is_free_call(t, i))
      classes[in_class].members.insert(t[i].text);
  });
}

// Whether `name` is a member function of `cls` or of a class it derives from.
bool is_member(const Classes& classes, const std::string& cls, const std::string& name,
               int depth = 0) {
  auto it = classes.find(cls);
  if (it == classes.end() || depth > 8) return false;
  if (it->second.members.count(name)) return true;
  for (const std::string& base : it->second.bases) {
    if (is_member(classes, base, name, depth + 1)) return true;
  }
  return false;
}

// Inside a member function ("C::f"), a call without an object of one of
// C's own member functions is that member, not the free function.
bool calls_own_member(const Classes& classes, const std::vector<Token>& t, size_t i,
                      const std::string& function) {
  const size_t colons = function.rfind("::");
  if (colons == std::string::npos || (i > 0 && t[i - 1].text == "::")) return false;
  std::string cls = function.substr(0, colons);
  const size_t outer = cls.rfind("::");
  if (outer != std::string::npos) cls = cls.substr(outer + 2);
  return is_member(classes, cls, t[i].text);
}

std::vector<Place> scan_tokens(const std::string& file, const std::vector<Token>& t,
                               Classes& classes) {
  std::vector<Place> found;
  walk(t, classes, [&](size_t i, const std::string& function, const std::string&) {
    Rule scratch{};
    const Rule* r = calls_own_member(classes, t, i, function) ? nullptr : broken_rule(t, i, scratch);
    if (r) found.push_back({file, t[i].line, function, t[i].text, r->kind, r->what});
  });
  return found;
}

std::vector<Place> scan_text(const std::string& file, const std::string& text) {
  std::vector<Token> t = tokenize(text);
  Classes classes;
  collect_members(t, classes);
  return scan_tokens(file, t, classes);
}

bool read_file(const fs::path& p, std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

const Exception* exception_for(const Place& p) {
  for (const Exception& e : kExceptions) {
    if (p.file == e.file && !std::strcmp(p.kind, e.kind) &&
        (!e.function || p.function == e.function))
      return &e;
  }
  return nullptr;
}

void print(const Place& p) {
  std::printf("%s:%d: %s() in %s: %s [%s]\n", p.file.c_str(), p.line, p.called.c_str(),
              p.function.empty() ? "(no function)" : p.function.c_str(), p.what, p.kind);
}

std::vector<fs::path> sources_under(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".cc" || ext == ".h")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The folders of the program's code: every folder of the source tree but
// those of the tests, the tools, the benchmarks and the fuzz targets (and
// build trees), so that a folder added or renamed is read too.
std::vector<fs::path> program_folders(const fs::path& root) {
  static const std::set<std::string> not_program = {"tests", "tools", "bench", "fuzz"};
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory() || name[0] == '.' || name.compare(0, 5, "build") == 0 ||
        not_program.count(name))
      continue;
    folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

int check_program(const fs::path& root) {
  std::vector<std::pair<std::string, std::vector<Token>>> code;
  Classes classes;
  for (const fs::path& folder : program_folders(root)) {
    for (const fs::path& p : sources_under(folder)) {
      std::string text;
      if (!read_file(p, text)) {
        std::printf("%s: cannot be read\n", p.string().c_str());
        return 2;
      }
      code.emplace_back(fs::relative(p, root).generic_string(), tokenize(text));
      collect_members(code.back().second, classes);
    }
  }
  std::set<const Exception*> used;
  int places = 0;
  const size_t files = code.size();
  for (const auto& file : code) {
    {
      for (const Place& place : scan_tokens(file.first, file.second, classes)) {
        const Exception* e = exception_for(place);
        if (e) {
          used.insert(e);
        } else {
          print(place);
          places++;
        }
      }
    }
  }
  for (const Exception& e : kExceptions) {
    if (used.count(&e)) continue;
    std::printf("%s%s%s: listed exception [%s] matches nothing any more: remove it\n", e.file,
                e.function ? ":" : "", e.function ? e.function : "", e.kind);
    places++;
  }
  if (files == 0) {
    std::printf("no source file under %s\n", root.string().c_str());
    return 2;
  }
  std::printf("%zu files read, %d places\n", files, places);
  return places ? 1 : 0;
}

// The lines of `text` that carry the marker "// BAD".
std::set<int> marked_lines(const std::string& text) {
  std::set<int> lines;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (line.find("// BAD") != std::string::npos) lines.insert(n);
  }
  return lines;
}

// Each sample is named "<kind>_<anything>.cc" (or "clean_...": no place);
// its marked lines must be exactly the lines reported, each of its kind.
int check_samples(const fs::path& dir) {
  int failures = 0, samples = 0;
  for (const fs::path& p : sources_under(dir)) {
    std::string text;
    if (!read_file(p, text)) return 2;
    samples++;
    const std::string name = p.filename().string();
    const std::string kind = name.substr(0, name.find('_'));
    std::set<int> want = marked_lines(text), got;
    for (const Place& place : scan_text(name, text)) {
      got.insert(place.line);
      if (kind != place.kind) {
        std::printf("%s:%d: reported as [%s], the sample is of [%s]\n", name.c_str(), place.line,
                    place.kind, kind.c_str());
        failures++;
      }
    }
    for (int l : want) {
      if (!got.count(l)) std::printf("%s:%d: not reported\n", name.c_str(), l), failures++;
    }
    for (int l : got) {
      if (!want.count(l)) std::printf("%s:%d: reported, but sound\n", name.c_str(), l), failures++;
    }
  }
  std::printf("%d samples, %d failures\n", samples, failures);
  return failures || samples == 0 ? 1 : 0;
}

}  // namespace

void list_exceptions() {
  for (const Exception& e : kExceptions) {
    std::printf("[%s] %s%s%s: %s\n", e.kind, e.file, e.function ? ":" : "",
                e.function ? e.function : "", e.reason);
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--samples") == 0) return check_samples(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--exceptions") == 0) return list_exceptions(), 0;
  if (argc == 2) return check_program(argv[1]);
  std::fprintf(stderr, "usage: banned_calls SOURCE_DIR | banned_calls --samples DIR\n");
  return 2;
}
