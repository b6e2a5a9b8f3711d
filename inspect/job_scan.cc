/*
 * Walks a job file's text once, front to back, and tells the sink where its tags would lead the
 * program's reader astray. The scan cuts the text into tokens, and a phase (before, in or after
 * the root) together with a stack of open elements decides what each token means. Findings go out
 * as they are met, while the result collects values, the elements whose trouble is already
 * explained, and swallowed line ranges. Those ranges are sorted when the scan ends, and the lookup
 * by line relies on that order. The name matcher at the end stands alone, but the scan also uses
 * it to spot misspelt end tags.
 */
#include "inspect/job_scan.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "records/vbox_job.h"
#include "support/str_util.h"

namespace {

// Edit distance of two names, letters compared without case.
size_t distance(const std::string& a, const std::string& b) {
  // One row of the usual edit-distance table is enough: row[j] holds the cost of turning the part
  // of `a` read so far into the first j letters of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // Keeps the previous row's value at j - 1, which the update below would otherwise have
    // overwritten by the time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                  tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are dropping a letter of `a`, adding one of `b`, or replacing. Two
      // swapped neighbours cost two replacements: "memroy" against "memory" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether `part` is the start or the end of `whole` at an underscore.
bool underscore_part(const std::string& part, const std::string& whole) {
  // Parts under four letters would match too many names. The size test also keeps whole[n] and
  // whole[whole.size() - n - 1] below within the string.
  if (part.size() < 4 || part.size() >= whole.size()) return false;
  size_t n = part.size();
  bool head = whole.compare(0, n, part) == 0 && whole[n] == '_';
  bool tail = whole.compare(whole.size() - n, n, part) == 0 && whole[whole.size() - n - 1] == '_';
  return head || tail;
}

// A fixed set rather than isspace(), so that the locale has no say and a negative char is no
// problem.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) a++;
  while (b > a && is_space(s[b - 1])) b--;
  // For text that is all spaces, a has reached b and the result is empty.
  return s.substr(a, b - a);
}

// Makes file text fit a one-line finding: line breaks and tabs become spaces, and anything over 40
// bytes is cut to 37 plus "...", which is 40 again.
std::string quoted(const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  return "'" + t + "'";
}

// How far down the open elements an end tag is looked for, and how many
// values closed early are remembered: enough for any file a person writes,
// and it keeps the scan linear whatever the nesting.
constexpr size_t kSearchDepth = 64;

bool is_forward_child(const std::string& name) {
  return std::find(std::begin(kPortForwardElements), std::end(kPortForwardElements), name) !=
         std::end(kPortForwardElements);
}

// One element open at the scan's position.
struct OPEN {
  // FORWARD is a port_forward element, LEAF any other known element, whose text is its value.
  // UNKNOWN and SWALLOWED elements stay on the stack so that their end tags match, but their own
  // text is ignored. NESTED_ROOT is a second <vbox_job> inside the first, whose end tag stops the
  // reading.
  enum KIND { ROOT, NESTED_ROOT, FORWARD, LEAF, UNKNOWN, SWALLOWED } kind;
  std::string name;
  int line;
  int column;
  bool in_forward;       // its children are read as those of a port_forward
  std::string unknown;   // the outermost unknown element around it, if any
  // Line of the element named in `unknown`; 0 when there is none.
  int unknown_line = 0;
};

// One tag as the text has it.
struct TAG {
  std::string name;
  std::string attributes;
  bool end = false;
  bool self_closing = false;
  int line = 0;
  int column = 0;
};

// Holds references to the caller's text, sink and result, so all three must outlive it. One object
// makes one pass: the position moves forward only and nothing resets it.
class SCANNER {
 public:
  SCANNER(const std::string& text, JOB_SCAN_SINK& sink, JOB_SCAN_RESULT& result)
      : text_(text), sink_(sink), result_(result) {}
  void run();

 private:
  void error(int line, int column, const std::string& text) {
    sink_.scan_finding(line, column, true, text);
  }
  void warning(int line, int column, const std::string& text) {
    sink_.scan_finding(line, column, false, text);
  }
  void move_to(size_t end);
  bool markup();
  void tag(const std::string& inner, int line, int column);
  bool special_tag(const std::string& inner, int line, int column);
  void before_root(const TAG& t);
  void start_tag(const TAG& t);
  void swallow(const TAG& t);
  void attributes(const TAG& t, const VBOX_JOB_ELEMENT* e);
  void end_tag(const TAG& t);
  void end_of_job(const TAG& t);
  bool close_deeper(const TAG& t);
  void text_run(const std::string& text, int line, int column);
  void after_root(int line, int column);
  void end_of_text();

  const std::string& text_;
  JOB_SCAN_SINK& sink_;
  JOB_SCAN_RESULT& result_;
  size_t end_ = 0;  // where the reader stops: the end, or the first NUL byte
  size_t pos_ = 0;
  int line_ = 1;
  // Offset of the first byte of the current line; a column is the offset from here plus 1.
  size_t line_start_ = 0;
  // Moves forward only. DONE ends the loop in run() and also keeps the later checks there quiet,
  // so whoever sets it has either reported the reason already or has nothing to report.
  enum { BEFORE_ROOT, IN_ROOT, AFTER_ROOT, DONE } phase_ = BEFORE_ROOT;
  bool declaration_seen_ = false;
  int reading_end_line_ = 0;
  // Outermost first. While the phase is IN_ROOT, index 0 is the ROOT entry and stays there, so
  // open_.back() is valid in every handler that runs inside the root.
  std::vector<OPEN> open_;
  std::vector<std::string> recovered_;  // values closed early whose end tag may still come
};

void SCANNER::move_to(size_t end) {
  while (pos_ < end) {
    const void* nl = memchr(text_.data() + pos_, '\n', end - pos_);
    if (!nl) {
      pos_ = end;
      break;
    }
    pos_ = static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    line_++;
    line_start_ = pos_;
  }
}

void SCANNER::run() {
  // strlen stops at the first NUL byte, so end_ is the text's size when there is none.
  end_ = std::min(text_.size(), strlen(text_.c_str()));
  if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    error(1, 1,
          "the file begins with a byte-order mark, which the program does not skip: it finds no "
          "root element and the job would end with -112; save the file without it");
    result_.root_reported = true;
    return;
  }
  // Leading spaces are skipped before the token is read, so that a text's line and column point at
  // its first visible character.
  while (phase_ != DONE) {
    while (pos_ < end_ && is_space(text_[pos_])) move_to(pos_ + 1);
    if (pos_ >= end_) break;
    if (!markup()) break;
  }
  // Skipped once the phase is DONE: the reading ended earlier for another reason, and a NUL byte
  // further on changes nothing.
  if (end_ < text_.size() && phase_ != DONE) {
    move_to(end_);
    warning(line_, static_cast<int>(end_ - line_start_) + 1,
            "a NUL byte: the program reads nothing after it");
  }
  end_of_text();
}

// Reads the token at the position: false when the text ends inside it.
bool SCANNER::markup() {
  int line = line_;
  int column = static_cast<int>(pos_ - line_start_) + 1;
  if (text_[pos_] != '<') {
    size_t lt = text_.find('<', pos_);
    // A '<' beyond the NUL byte does not count, so the run ends at end_.
    size_t stop = lt == std::string::npos || lt > end_ ? end_ : lt;
    std::string run = text_.substr(pos_, stop - pos_);
    move_to(stop);
    text_run(trimmed(run), line, column);
    return true;
  }
  const char* close = nullptr;
  size_t skip = 0;
  if (text_.compare(pos_, 4, "<!--") == 0) {
    close = "-->";
    skip = 4;
  } else if (text_.compare(pos_, 9, "<![CDATA[") == 0) {
    close = "]]>";
    skip = 9;
  }
  // The search starts behind the opening mark, so that its own characters cannot serve as the end:
  // "<!-->" opens a comment and does not close it. For a plain tag the first '>' ends it, even one
  // inside a quoted attribute.
  size_t stop = text_.find(close ? close : ">", pos_ + (close ? skip : 1));
  if (stop == std::string::npos || stop >= end_) {
    if (phase_ == IN_ROOT || phase_ == BEFORE_ROOT) {
      error(line, column,
            format_text("the document ends inside %s that opens here; the job would end "
                        "with -112",
                        close ? (skip == 4 ? "a comment" : "a CDATA section") : "the tag"));
      // Both flags are set because an unfinished token before the root means that no root was
      // found, and one inside it means that no end was.
      result_.end_reported = result_.root_reported = true;
    }
    phase_ = DONE;
    return false;
  }
  std::string inner = text_.substr(pos_ + 1, stop - pos_ - 1);
  move_to(stop + (close ? 3 : 1));
  // `inner` still begins with "![CDATA[", which is 8 characters. The content is passed on
  // untrimmed, unlike plain text, and a comment is dropped without a call.
  if (close && skip == 9) text_run(inner.substr(8), line, column);
  if (!close) tag(inner, line, column);
  return true;
}

// A declaration, a processing instruction or a DOCTYPE: true when `inner`
// is one (and dealt with).
bool SCANNER::special_tag(const std::string& inner, int line, int column) {
  if (inner.empty() || (inner[0] != '?' && inner[0] != '!')) return false;
  if (phase_ == AFTER_ROOT) {
    after_root(line, column);
  } else if (phase_ == BEFORE_ROOT) {
    // One declaration is let through; a second one before the root falls to the error below.
    if (inner[0] == '?' && inner.find("?xml") != std::string::npos && !declaration_seen_) {
      declaration_seen_ = true;
      return true;
    }
    // Cut at the first space, so that a DOCTYPE is shown as "<!DOCTYPE>" without the rest of its
    // line.
    std::string name = inner.substr(0, inner.find_first_of(" \t\r\n"));
    error(line, column,
          format_text("<%s> is not skipped as the XML declaration is: the program takes it for "
                      "the root element, which is not <vbox_job>, and the job would end with "
                      "-112; remove it",
                      name.c_str()));
    result_.root_reported = true;
    phase_ = DONE;
  }
  // Inside the root the reader meets it as a tag it does not know.
  return true;
}

void SCANNER::tag(const std::string& inner, int line, int column) {
  if (special_tag(inner, line, column)) return;
  TAG t;
  t.line = line;
  t.column = column;
  size_t i = 0;
  if (!inner.empty() && inner[0] == '/') {
    t.end = true;
    i = 1;
  }
  // A '/' ends the name as a space does, so "<name/>" gives "name" with the rest "/", which then
  // marks the tag as self-closing. A name is empty when a space follows the '<' directly.
  size_t name_end = inner.find_first_of(" \t\r\n\v\f/", i);
  if (name_end == std::string::npos) name_end = inner.size();
  t.name = inner.substr(i, name_end - i);
  std::string rest = trimmed(inner.substr(name_end));
  if (!rest.empty() && rest.back() == '/') {
    t.self_closing = true;
    rest.pop_back();
  }
  t.attributes = trimmed(rest);
  if (phase_ == BEFORE_ROOT) {
    before_root(t);
  } else if (phase_ == AFTER_ROOT) {
    after_root(line, column);
  } else if (t.end) {
    end_tag(t);
  } else {
    start_tag(t);
  }
}

void SCANNER::before_root(const TAG& t) {
  // An empty "<vbox_job/>" is refused like a wrong name, since nothing could stand inside it.
  // Attributes on the root are let through without a finding.
  if (!t.end && !t.self_closing && t.name == "vbox_job") {
    open_.push_back({OPEN::ROOT, t.name, t.line, t.column, false, "", 0});
    result_.root_line = t.line;
    phase_ = IN_ROOT;
    return;
  }
  std::string shown = (t.end ? "</" : "<") + t.name + (t.self_closing ? "/>" : ">");
  error(t.line, t.column,
        format_text("the root element is %s, not <vbox_job>; the job would end with -112",
                    shown.c_str()));
  result_.root_reported = true;
  phase_ = DONE;
}

void SCANNER::start_tag(const TAG& t) {
  if (t.name.empty()) return;  // "<>" or "< x>": the checker reports it
  OPEN& top = open_.back();
  // Comes before any look at the name: inside a value even a known element or a nested <vbox_job>
  // is swallowed.
  if (top.kind == OPEN::LEAF) {
    swallow(t);
    return;
  }
  bool in_forward = top.in_forward;
  if (!in_forward && t.name == "vbox_job") {
    // The reader does not know it and reads on inside it, up to its end tag.
    if (!t.self_closing) open_.push_back({OPEN::NESTED_ROOT, t.name, t.line, t.column, false, "", 0});
    return;
  }
  // Inside a port_forward the general table is not asked, so `e` stays null there and the child
  // list alone decides what is known.
  const VBOX_JOB_ELEMENT* e = in_forward ? nullptr : find_vbox_job_element(t.name.c_str());
  bool known = in_forward ? is_forward_child(t.name) : e != nullptr;
  // Copied, not referenced, because the push_back calls below may move the stack and leave `top`
  // dangling.
  std::string unknown = top.unknown;
  int unknown_line = top.unknown_line;
  if (!known) {
    if (t.self_closing) return;
    // The outermost unknown element is kept: with <a> holding <b>, both unknown, a finding further
    // in names <a>.
    if (unknown.empty()) {
      unknown = t.name;
      unknown_line = t.line;
    }
    open_.push_back({OPEN::UNKNOWN, t.name, t.line, t.column, in_forward, unknown, unknown_line});
    return;
  }
  if (!t.attributes.empty()) attributes(t, e);
  if (!unknown.empty()) {
    warning(t.line, t.column,
            format_text("<%s> sits inside the unknown element <%s> (line %d), yet the program "
                        "applies it: it reads a known element wherever it stands",
                        t.name.c_str(), unknown.c_str(), unknown_line));
  }
  if (t.self_closing) return;
  OPEN::KIND kind = e && e->kind == JOB_PORT_FORWARD ? OPEN::FORWARD : OPEN::LEAF;
  // `e` is null only inside a port_forward, and testing in_forward first keeps it from being
  // followed. Values of other kinds get no entry.
  if (kind == OPEN::LEAF && (in_forward || e->kind == JOB_FLAG || e->kind == JOB_NUMBER ||
                             e->kind == JOB_PORT)) {
    // Starts empty, so that an element without text is recorded too; text_run() fills it in. A
    // second element of the same name on the same line takes over the entry.
    result_.values[{t.line, t.name}] = "";
  }
  open_.push_back(
      {kind, t.name, t.line, t.column, kind == OPEN::FORWARD, unknown, unknown_line});
}

// A start tag inside a value: the reader takes it where the value's end tag
// belongs, so neither reads, and what the tag's element holds is read as if
// it stood where the value does.
void SCANNER::swallow(const TAG& t) {
  // A copy, since the entry is popped at once and the messages below still need its name and
  // place.
  OPEN leaf = open_.back();
  open_.pop_back();
  const char* where = open_.back().in_forward ? "port_forward" : "vbox_job";
  error(leaf.line, leaf.column,
        format_text("<%s> holds the element <%s> (line %d, column %d) before its end tag: a "
                    "missing </%s>? The program reads neither: %s is ignored and <%s> is "
                    "swallowed, what it holds read as if it stood in <%s>",
                    leaf.name.c_str(), t.name.c_str(), t.line, t.column, leaf.name.c_str(),
                    leaf.name.c_str(), t.name.c_str(), where));
  result_.explained.insert({leaf.line, leaf.name});
  result_.values.erase({leaf.line, leaf.name});
  // Drops the oldest name at 64, so that searching the list costs a bounded amount for each end
  // tag.
  if (recovered_.size() == kSearchDepth) recovered_.erase(recovered_.begin());
  // For "<a>1<b>2</b></a>" the value <a> is closed here at <b>. The later </a> then finds its name
  // in this list and is passed over without a second finding.
  recovered_.push_back(leaf.name);
  if (t.self_closing) {
    result_.swallowed.push_back({t.line, t.line});
    return;
  }
  const OPEN& parent = open_.back();
  // Takes over the parent's setting, not its own: the children of a swallowed port_forward are
  // looked up as if they stood directly in <vbox_job>.
  open_.push_back({OPEN::SWALLOWED, t.name, t.line, t.column, parent.in_forward, parent.unknown,
                   parent.unknown_line});
}

void SCANNER::attributes(const TAG& t, const VBOX_JOB_ELEMENT* e) {
  // Without a table entry the element is a child of a port_forward, and there is_remote is the one
  // treated as a flag.
  bool flag = e ? e->kind == JOB_FLAG : t.name == "is_remote";
  std::string attr = quoted(t.attributes);
  if (t.self_closing && flag) {
    error(t.line, t.column,
          format_text("the attribute %s is ignored: <%s .../> reads as <%s/>, so %s is true",
                      attr.c_str(), t.name.c_str(), t.name.c_str(), t.name.c_str()));
  } else if (t.attributes.find('/') != std::string::npos) {
    error(t.line, t.column,
          format_text("the '/' in the attribute %s makes the program read <%s> as the empty "
                      "<%s/>: its value is lost; the program reads no attributes",
                      attr.c_str(), t.name.c_str(), t.name.c_str()));
  } else {
    warning(t.line, t.column,
            format_text("the attribute %s of <%s> is ignored: the program reads only the "
                        "element's text",
                        attr.c_str(), t.name.c_str()));
  }
}

void SCANNER::end_tag(const TAG& t) {
  OPEN& top = open_.back();
  // Inside a value, </vbox_job> is taken as that value's wrong end tag and does not end the job,
  // so the root stays open and the missing end is reported as well.
  if (t.name == "vbox_job" && top.kind != OPEN::LEAF) {
    end_of_job(t);
    return;
  }
  if (top.name == t.name) {
    if (top.kind == OPEN::SWALLOWED) result_.swallowed.push_back({top.line, t.line});
    open_.pop_back();
    return;
  }
  // Looked up before the value case below, so that a late end tag does not close the value now
  // open. The search runs from the newest name back, and next(early).base() is the forward
  // iterator to that same entry.
  auto early = std::find(recovered_.rbegin(), recovered_.rend(), t.name);
  if (early != recovered_.rend()) {
    recovered_.erase(std::next(early).base());
    return;
  }
  if (top.kind == OPEN::LEAF) {
    // Names of about the same length only: the distance costs their product.
    bool near_length =
        t.name.size() + 3 >= top.name.size() && t.name.size() <= top.name.size() + 3;
    // The lengths may differ by 3 at most. The test above adds rather than subtracts, since
    // unsigned sizes would wrap below zero.
    std::string hint = !near_length || nearest_name(t.name, {top.name}).empty()
                           ? ""
                           : format_text(" (</%s> misspelt?)", top.name.c_str());
    error(t.line, t.column,
          format_text("</%s> does not close <%s> (line %d, column %d)%s: the program ignores %s",
                      t.name.c_str(), top.name.c_str(), top.line, top.column, hint.c_str(),
                      top.name.c_str()));
    result_.explained.insert({top.line, top.name});
    // Without its end tag the value is not applied, so it must not remain among the values to be
    // checked.
    result_.values.erase({top.line, top.name});
    open_.pop_back();
    return;
  }
  close_deeper(t);
}

// An end tag of an element further out: the ones inside it were left open.
bool SCANNER::close_deeper(const TAG& t) {
  size_t i = open_.size();
  // Index 0, the root, is left out of the search. With 3 elements open it looks at indexes 2 and
  // 1; with 100 open, at 99 down to 36, which is 64 of them.
  size_t lowest = open_.size() > kSearchDepth ? open_.size() - kSearchDepth : 1;
  while (i > lowest && open_[i - 1].name != t.name) i--;
  if (i <= lowest) return false;  // closes nothing open: the checker reports it
  const OPEN& inner = open_.back();
  warning(inner.line, inner.column,
          format_text("<%s> is not closed before </%s> on line %d", inner.name.c_str(),
                      t.name.c_str(), t.line));
  // Removes the matching element together with everything left open inside it, though the warning
  // names just the innermost.
  open_.resize(i - 1);
  return true;
}

// "</vbox_job>" where the reader meets it: it stops reading there.
void SCANNER::end_of_job(const TAG& t) {
  size_t nested = 0;
  // Finds the innermost nested <vbox_job>. The loop stops above index 0, so 0 can stand for
  // "none".
  for (size_t i = open_.size(); i-- > 1;) {
    if (open_[i].kind == OPEN::NESTED_ROOT) {
      nested = i;
      break;
    }
  }
  if (nested) {
    warning(t.line, t.column,
            format_text("the program stops reading at this </vbox_job>, which closes the "
                        "<vbox_job> nested on line %d: what follows is never read",
                        open_[nested].line));
    phase_ = DONE;
    return;
  }
  if (open_.back().kind != OPEN::ROOT) {
    const OPEN& inner = open_.back();
    warning(inner.line, inner.column,
            format_text("<%s> is not closed before </vbox_job> on line %d", inner.name.c_str(),
                        t.line));
  }
  open_.clear();
  reading_end_line_ = t.line;
  phase_ = AFTER_ROOT;
}

void SCANNER::text_run(const std::string& text, int line, int column) {
  if (text.empty()) return;
  if (phase_ == BEFORE_ROOT) {
    error(line, column,
          format_text("the file does not begin with an element but with the text %s: it is not "
                      "an XML job file, and the job would end with -112",
                      quoted(text).c_str()));
    result_.root_reported = true;
    phase_ = DONE;
  } else if (phase_ == AFTER_ROOT) {
    after_root(line, column);
  } else if (open_.back().kind == OPEN::LEAF) {
    // The entry is missing for kinds that are not recorded. When a comment splits a value, the
    // later piece of text replaces the earlier one.
    auto value = result_.values.find({open_.back().line, open_.back().name});
    if (value != result_.values.end()) value->second = text;
  }
}

void SCANNER::after_root(int line, int column) {
  warning(line, column,
          format_text("this is after </vbox_job> (line %d) and is never read: the program stops "
                      "reading there",
                      reading_end_line_));
  // One warning is enough for everything behind the root, so the scan ends with the first thing
  // found there. Comments do not come this way and pass unreported.
  phase_ = DONE;
}

void SCANNER::end_of_text() {
  // In the other phases the end is either expected or already reported. A file with no root at all
  // gets no finding here, and root_reported stays false.
  if (phase_ != IN_ROOT) return;
  // The reader fails on what is left open as well: this finding says why.
  for (size_t i = 1; i < open_.size(); i++) result_.explained.insert({open_[i].line, open_[i].name});
  std::string open;
  if (open_.size() > 1) {
    const OPEN& inner = open_.back();
    open = format_text("; <%s> (line %d, column %d) is not closed either", inner.name.c_str(),
                       inner.line, inner.column);
  }
  error(line_, static_cast<int>(pos_ - line_start_) + 1,
        format_text("the document ends before </vbox_job> (<vbox_job> opened on line %d)%s; the "
                    "job would end with -112",
                    open_.front().line, open.c_str()));
  result_.end_reported = true;
}

}  // namespace

bool JOB_SCAN_RESULT::in_swallowed(int line) const {
  auto after =
      std::upper_bound(swallowed.begin(), swallowed.end(), std::make_pair(line, INT_MAX));
  return after != swallowed.begin() && std::prev(after)->second >= line;
}

void scan_job_text(const std::string& text, JOB_SCAN_SINK& sink, JOB_SCAN_RESULT& result) {
  SCANNER scanner(text, sink, result);
  scanner.run();
  // Ranges are added as elements close, so an inner one comes before the outer one that began
  // earlier; the binary search in in_swallowed() needs them by starting line.
  std::sort(result.swallowed.begin(), result.swallowed.end());
}

std::string nearest_name(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const std::string& k : known) {
    size_t d = distance(name, k);
    // Strictly smaller, so among equally near names the first in `known` wins.
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // Allows 2 edits for names of up to 11 letters, 3 from 12 and 4 from 16, so that longer names
  // may hold more slips.
  size_t limit = std::max<size_t>(2, name.size() / 4);
  if (best_distance <= limit) return best;
  std::string part;
  for (const std::string& k : known) {
    // Catches a name cut short or extended at an underscore, which is too far off by edits:
    // "memory" is 5 away from "memory_size" yet leads to it, unless another known name such as
    // "memory_max" fits as well.
    if (!underscore_part(name, k) && !underscore_part(k, name)) continue;
    if (!part.empty()) return "";  // more than one: none is clearly meant
    part = k;
  }
  return part;
}
