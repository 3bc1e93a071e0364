// The queries file. A file the runs cannot read exactly as written is
// rejected whole: judging against a silently defaulted query would report a
// recall that measures the file, not the retrieval.
#include <exception>
#include <nlohmann/json.hpp>

#include "eval/eval.h"
#include "store/store.h"

namespace mnemora {
namespace {

using nlohmann::json;

enum class Elements { kStringsOnly, kSkipOthers };

// A string, or an array whose string elements are taken.
bool readIdList(const json& obj, const char* key, Elements rule, std::vector<std::string>& out) {
  auto p = obj.find(key);
  if (p == obj.end()) return true;
  if (p->is_string()) {
    out.push_back(p->get<std::string>());
    return true;
  }
  if (!p->is_array()) return false;
  for (const json& e : *p) {
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (rule == Elements::kStringsOnly) return false;
  }
  return true;
}

std::string where(size_t i) { return "element " + std::to_string(i); }

}  // namespace

bool parseQueries(const std::string& text, std::vector<EvalQuery>& queries, std::string& error) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  if (!doc.is_array()) {
    error = "top-level value is not an array of queries";
    return false;
  }
  std::vector<EvalQuery> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& obj = doc[i];
    if (!obj.is_object()) {
      error = where(i) + " is not an object";
      return false;
    }
    EvalQuery q;
    if (auto p = obj.find("q"); p != obj.end()) {
      if (!p->is_string()) {
        error = where(i) + ": \"q\" is not a string";
        return false;
      }
      q.q = p->get<std::string>();
    }
    if (!readIdList(obj, "expect", Elements::kStringsOnly, q.expect)) {
      error = where(i) + ": \"expect\" is not a string or an array of strings";
      return false;
    }
    if (!readIdList(obj, "assoc", Elements::kSkipOthers, q.assoc)) {
      error = where(i) + ": \"assoc\" is not a string or an array";
      return false;
    }
    out.push_back(std::move(q));
  }
  queries.insert(queries.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return true;
}

bool readQueries(const std::string& path, std::vector<EvalQuery>& queries, std::string& error) {
  std::string text;
  if (!readFile(path, text)) text.clear();  // an unreadable file fails as empty input
  return parseQueries(text, queries, error);
}

std::string formatQueriesFailureLine(const std::string& error) {
  return "[fail] queries.json parse: " + error + "\n";
}

}  // namespace mnemora
