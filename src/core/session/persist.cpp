#include <nlohmann/json.hpp>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>

#include "base/files.h"
#include "base/session_log.h"
#include "base/textfiles.h"
#include "session/preferences.h"

std::string log_text(const Preferences& p) {
  return "{" + log_message(p.Startup, p.Verbose.load(), p.TextSize, p.Downloads) + "}";
}

namespace persist {

std::string Marshal(const Preferences& p) {
  std::string out = "{\n\t\"Startup\": " + std::to_string(p.Startup) + ",\n\t\"Verbose\": " +
                    log_text(p.Verbose.load()) + ",\n\t\"TextSize\": " + log_text(p.TextSize) +
                    ",\n\t\"Downloads\": " + std::to_string(p.Downloads);
  // A file without it means no limit: without one, the file stays as it always was.
  if (p.SpeedLimit > 0) out += ",\n\t\"SpeedLimit\": " + log_text(p.SpeedLimit);
  // The same for undo: only a count the user changed is written.
  if (p.UndoKept != default_undo_kept) out += ",\n\t\"UndoKept\": " + std::to_string(p.UndoKept.load());
  return out + "\n}";
}

namespace {

// Members in file order: of two members that name one field alike, the later counts.
using json = nlohmann::ordered_json;

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* const field_names[] = {"Startup", "Verbose", "TextSize", "Downloads", "SpeedLimit", "UndoKept"};
constexpr int n_fields = static_cast<int>(std::size(field_names));

// Index of the field a member names exactly, or -1.
int exact_field(const std::string& member) {
  for (int i = 0; i < n_fields; ++i)
    if (member == field_names[i]) return i;
  return -1;
}

// Index of the field a member names when letter case is ignored, or -1.
int loose_field(const std::string& member) {
  for (int i = 0; i < n_fields; ++i)
    if (same_letters(member, field_names[i])) return i;
  return -1;
}

Error type_error(const json& v, const char* field, const char* type) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + field + " of type " + type);
}

// `out` changes only when the value fits.
Error read_int(const json& v, const char* field, std::int64_t& out) {
  // Every non-negative integer is read as unsigned, and one above the signed range would
  // wrap to a negative number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return type_error(v, field, "int64");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return type_error(v, field, "int64");
}

}  // namespace

Error Unmarshal(std::string_view bytes, Preferences& p) {
  json doc;
  try {
    // Stream extraction reads the first JSON value and leaves whatever follows it alone.
    std::istringstream in{std::string(bytes)};
    in >> doc;
  } catch (const json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  if (!doc.is_object()) return Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into preferences");

  Error first;
  auto note = [&first](Error e) {
    if (e && !first) first = std::move(e);
  };
  // A member named exactly wins over one that differs in letter case, wherever each stands.
  bool named_exactly[n_fields] = {};
  for (const auto& [member, v] : doc.items()) {
    if (const int field = exact_field(member); field >= 0) named_exactly[field] = true;
  }
  for (const auto& [member, v] : doc.items()) {
    int field = exact_field(member);
    if (field < 0) {
      field = loose_field(member);
      if (field >= 0 && named_exactly[field]) continue;
    }
    if (field < 0 || v.is_null()) continue;
    switch (field) {
      case 0:
        note(read_int(v, "Startup", p.Startup));
        break;
      case 1:
        if (v.is_boolean()) {
          p.Verbose = v.get<bool>();
        } else {
          note(type_error(v, "Verbose", "bool"));
        }
        break;
      case 2:
        if (v.is_number() && std::fabs(v.get<double>()) <= FLT_MAX) {
          p.TextSize = static_cast<float>(v.get<double>());
        } else {
          note(type_error(v, "TextSize", "float32"));
        }
        break;
      case 3:
        note(read_int(v, "Downloads", p.Downloads));
        break;
      case 4:
        if (v.is_number()) {
          p.SpeedLimit = v.get<double>();
        } else {
          note(type_error(v, "SpeedLimit", "float64"));
        }
        break;
      case 5: {
        std::int64_t kept = p.UndoKept;
        note(read_int(v, "UndoKept", kept));
        p.UndoKept = Clamp<std::int64_t>(0, kept, max_undo_kept);
        break;
      }
    }
  }
  return first;
}

Error Save(const std::string& path, const Preferences& p) { return replace_file(path, Marshal(p)); }

Error Load(const std::string& path, Preferences& p) {
  std::string bytes;
  if (Error e = read_file(path, max_local_file_bytes, bytes)) return e;
  return Unmarshal(bytes, p);
}

}  // namespace persist
