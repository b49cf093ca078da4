// The qualified-wildcard probe: how the front end tells an unknown table in
// `t.*` from a known one.
//
// Conversion refuses a qualified wildcard (in a select list or as a function
// argument) before the scope check has looked at its qualifier, so `nosuch.*`
// and `p.*` would be refused alike, as unsupported. While a probe lives on
// the calling thread, conversion instead turns each such wildcard into the
// column reference `t.*`; the front end converts the statement again under a
// probe and lets the scope check say whether `t` names a source. Only the
// refusal of a statement is probed; nothing converted under a probe runs.
#pragma once

namespace roz::sql {

class QualifiedWildcardProbe {
 public:
  QualifiedWildcardProbe();
  QualifiedWildcardProbe(const QualifiedWildcardProbe&) = delete;
  QualifiedWildcardProbe& operator=(const QualifiedWildcardProbe&) = delete;
  ~QualifiedWildcardProbe();

  // Whether a probe lives on this thread.
  static bool active();

 private:
  bool outer_;
};

// The column name a probed wildcard converts to.
inline constexpr const char* kProbedWildcardColumn = "*";

}  // namespace roz::sql
