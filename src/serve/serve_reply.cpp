#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "serve/serve.h"
#include "store/store.h"

namespace mnemora {

using nlohmann::json;

std::string formatReply(const json& reply) {
  // json objects are ordered maps keyed by std::string, whose comparison is
  // by unsigned bytes, so every level comes out in ascending byte order.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The value under key, or nullptr when the request is not an object or the
// key is absent.
const json* lookup(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading decimal integer after optional blanks and sign; false when there
// are no digits or the value leaves the 32-bit range.
bool parseLeadingInt32(const std::string& s, int32_t& out) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min()) : std::numeric_limits<int32_t>::max();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > limit) return false;
    ++i;
  }
  if (i == start) return false;
  out = static_cast<int32_t>(negative ? -v : v);
  return true;
}

}  // namespace

std::string getString(const json& request, const char* key, const std::string& def) {
  const json* v = lookup(request, key);
  if (!v) return def;
  switch (v->type()) {
    case json::value_t::string: return v->get_ref<const std::string&>();
    case json::value_t::boolean: return v->get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v->get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v->get<uint64_t>());
    case json::value_t::number_float: return formatF(v->get<double>());
    default: return def;
  }
}

int32_t getInt(const json& request, const char* key, int32_t def) {
  const json* v = lookup(request, key);
  if (!v) return def;
  switch (v->type()) {
    case json::value_t::string: {
      int32_t out = 0;
      return parseLeadingInt32(v->get_ref<const std::string&>(), out) ? out : def;
    }
    case json::value_t::number_integer: {
      int64_t x = v->get<int64_t>();
      // Out of range reads as unusable, like out-of-range text, rather
      // than wrapping into an unrelated value.
      if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) return def;
      return static_cast<int32_t>(x);
    }
    case json::value_t::number_unsigned: {
      uint64_t x = v->get<uint64_t>();
      if (x > uint64_t(std::numeric_limits<int32_t>::max())) return def;
      return static_cast<int32_t>(x);
    }
    case json::value_t::number_float: {
      double t = std::trunc(v->get<double>());
      if (!(t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())) return def;
      return static_cast<int32_t>(t);
    }
    default: return def;
  }
}

double getDouble(const json& request, const char* key, double def) {
  const json* v = lookup(request, key);
  if (!v) return def;
  switch (v->type()) {
    case json::value_t::string: {
      const char* s = v->get_ref<const std::string&>().c_str();
      char* end = nullptr;
      errno = 0;
      double x = std::strtod(s, &end);
      if (end == s || errno == ERANGE) return def;
      return x;
    }
    case json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
    case json::value_t::number_float: return v->get<double>();
    default: return def;
  }
}

bool getBool(const json& request, const char* key, bool def) {
  const json* v = lookup(request, key);
  if (!v) return def;
  switch (v->type()) {
    case json::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      return s == "true" || s == "1";
    }
    case json::value_t::boolean: return v->get<bool>();
    case json::value_t::number_integer: return v->get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v->get<uint64_t>() != 0;
    case json::value_t::number_float: return v->get<double>() != 0.0;  // NaN counts as true
    default: return def;
  }
}

}  // namespace mnemora
