// The "init_data.xml" that the stand-in writes into the slot, as a client
// writes it: written from the file's documented element list, not by the
// program's own writer, so that a misnamed element in the program's reader
// shows in every run against it.
//
// The document is a list of top-level elements of <app_init_data>, each
// kept as its whole text. It starts as a client's record for an anonymous
// job (every number 0, no texts, no host, proxy or preference records); an
// init-data file given on the command line then replaces elements of the same
// name and adds the rest as they stand, and single fields are set last.
#ifndef GK_TOOLS_STANDIN_CLIENT_INIT_DATA_H
#define GK_TOOLS_STANDIN_CLIENT_INIT_DATA_H

#include <string>
#include <utility>
#include <vector>

namespace standin {

class InitDataDocument {
 public:
  InitDataDocument();

  // Takes every top-level element of the init-data document `text`. False
  // with `error` set when it holds no <app_init_data> element.
  bool merge(const std::string& text, std::string& error);
  // Sets one field from "NAME=VALUE": numbers are checked and written as a
  // client writes them ("%d", "%f"), texts XML-escaped. False for a name the
  // stand-in does not know (see README.md) or a malformed number.
  bool set_field(const std::string& assignment);
  // Sets element `name` to hold `value` as it stands.
  void set_raw(const std::string& name, const std::string& value);
  // The whole document, one element per line (nested records as given).
  std::string text() const;

 private:
  // Replaces the first element named `name`, or appends one.
  void put(const std::string& name, const std::string& element);

  std::vector<std::pair<std::string, std::string>> elements_;
};

// Splits the content of an element (what stands between its start and end
// tags) into its top-level child elements, each as (name, whole text).
// Comments, declarations and stray text between them are dropped.
std::vector<std::pair<std::string, std::string>> top_level_elements(const std::string& body);

}  // namespace standin

#endif  // GK_TOOLS_STANDIN_CLIENT_INIT_DATA_H
