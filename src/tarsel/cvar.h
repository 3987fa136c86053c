// tarsel::cvar: named, typed runtime variables ("CVars") with layered values:
// default < runtime-configuration file < override (environment or --set). A variable's
// active layer only rises. Variables are static objects; the registry finds them by name.
// The library's complaints go to standard error (and into the log while a sink such as the
// run log is installed).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarsel::cvar {

enum class Layer : uint8_t { default_value = 0, file = 1, override_value = 2 };

class VarBase {
 public:
  explicit VarBase(std::string name) : name_(std::move(name)) {}
  virtual ~VarBase() = default;
  VarBase(const VarBase&) = delete;
  VarBase& operator=(const VarBase&) = delete;

  // Parses `text` and stores it at `layer`; a bad value is reported and changes nothing.
  virtual void apply(std::string_view text, Layer layer) = 0;
  // The formatted file value (the default until a file value was applied).
  virtual std::string dump_persistable() const = 0;
  // The formatted effective value; stays put until the value is next set.
  virtual const std::string& effective_string() const = 0;

  const std::string& name() const { return name_; }
  Layer layer() const { return layer_; }
  bool registered() const { return registered_; }

 protected:
  std::string name_;
  Layer layer_ = Layer::default_value;
  bool registered_ = false;

  friend void register_var(VarBase&);
  friend void unregister_var(VarBase&);
};

namespace detail {
bool parse(std::string_view text, bool& out);
bool parse(std::string_view text, long& out);  // clamped to the 32-bit range
// As above; `clamped` says whether the number lay outside the 32-bit range.
bool parse(std::string_view text, long& out, bool& clamped);
bool parse(std::string_view text, double& out);
bool parse(std::string_view text, std::string& out);
std::string format(bool value);
std::string format(long value);
std::string format(double value);
std::string format(const std::string& value);
void report_parse_failure(std::string_view name, std::string_view rejected);
void report_range_failure(std::string_view name, std::string_view rejected, long lowest, long highest);
}  // namespace detail

// bool, long (32-bit range) or std::string.
template <typename T>
class Var final : public VarBase {
 public:
  Var(std::string name, T default_value)
      : VarBase(std::move(name)), default_(default_value), file_(default_value), override_(default_value),
        effective_(detail::format(default_)) {}
  // An integer variable whose values may not go below `lowest` (0 for a count or an
  // address read as unsigned): a smaller value is refused as one that does not parse.
  Var(std::string name, T default_value, T lowest) : Var(std::move(name), default_value) {
    static_assert(std::is_same_v<T, long>, "only integer variables have a lowest value");
    lowest_ = lowest;
    bounded_ = true;
  }

  // A number outside the 32-bit range is refused like one that does not parse (it would
  // otherwise be clamped to a value nobody wrote).
  void apply(std::string_view text, Layer layer) override {
    T parsed{};
    bool ok = false;
    if constexpr (std::is_same_v<T, long>) {
      bool clamped = false;
      ok = detail::parse(text, parsed, clamped);
      if (ok && clamped) {
        detail::report_range_failure(name_, text, bounded_ ? lowest_ : INT32_MIN, INT32_MAX);
        return;
      }
      ok = ok && !(bounded_ && parsed < lowest_);
    } else {
      ok = detail::parse(text, parsed);
    }
    if (!ok) {
      detail::report_parse_failure(name_, text);
      return;
    }
    if (layer == Layer::override_value) {
      override_ = parsed;
      layer_ = Layer::override_value;
    } else {
      file_ = parsed;
      if (layer_ != Layer::override_value) layer_ = Layer::file;
    }
    effective_ = detail::format(value());
  }
  std::string dump_persistable() const override { return detail::format(file_); }
  const std::string& effective_string() const override { return effective_; }

  const T& value() const {
    return layer_ == Layer::override_value ? override_ : layer_ == Layer::file ? file_ : default_;
  }
  const T& default_value() const { return default_; }

 private:
  T default_;
  T file_;
  T override_;
  std::string effective_;
  T lowest_{};
  bool bounded_ = false;
};

void set_prefix(std::string_view prefix);
std::string prefix();

// Registers the variable and applies, in order: a pending file value, its environment
// variable (prefix + NAME upper-cased, "." and "-" as "_"), a pending override. A second
// object of the same name aborts the process.
void register_var(VarBase& var);
void unregister_var(VarBase& var);
VarBase* find(std::string_view name);
// Calls `fn` for every registered variable with the registry mutex held (no re-entry).
void enumerate(const std::function<void(VarBase&)>& fn);
// "name = value" lines; "#" comment lines. A missing file is not an error. A line naming
// no registered variable is kept for a variable registered later; with
// `every_name_registered` (every variable that may be named is registered already) such a
// line is complained about too. Complaints about one file stop after twenty, the rest
// counted in one more.
void load_file(const std::string& path, bool every_name_registered = false);
// Writes the file values (and unmatched entries) through path + ".tmp" and a replace.
bool save_file(const std::string& path);
// Override: applied now when registered, else when the name registers.
void set_arg(std::string_view name, std::string_view value);
void reset_for_test();

// The environment variable a variable of `name` reads.
std::string environment_name(std::string_view name);

}  // namespace tarsel::cvar

extern "C" {
#endif

// Flat readers; reading an unregistered name aborts.
int tarsel_cvar_flag(const char* name, int fallback);
int32_t tarsel_cvar_number(const char* name, int32_t fallback);
const char* tarsel_cvar_text(const char* name);

#ifdef __cplusplus
}
#endif
