#pragma once
/// Trace points for code that only traces: the levels, the group level variable, the scoped
/// `Tracer` and the QV_TRACE_* macros, without the facility's rings and worker (qv_tracing.h).
///
/// Trace points, one line each (`group` is the group's name token, its level variable is
/// `__qv_trace_<group>`, defined with QV_TRACE_GROUP_DEFINE; names and formats must be string
/// literals):
///
///     QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, "Axelera_Runtime::Class::op");
///     QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Basic, "Axelera_Runtime::Class::op",
///                         "model %s", path.c_str());
///     QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Full, "Axelera_Runtime::Class::event",
///                      "%d bytes", size);
///
/// A scoped point records an `Enter` record where it stands and a `Leave` record at the end of
/// the enclosing block; a message point records one `Message` record. A disabled point costs a
/// load and a compare of the group level; the facility is fetched only when a record is made.
/// Recording may throw `std::filesystem::filesystem_error` when it has to start the worker and
/// the trace folder cannot be created (nothing is recorded then); a `Leave` never throws.

#include "qv_export.h"

#include <cstdint>

namespace QVTrace {
class TracingFacility;
}  // namespace QVTrace

/// The facility in effect before the call (the substitute if one is installed, else the
/// plug-in's own facility, built on the first call). A non-null `facility` then becomes the
/// substitute; the all-ones pointer value removes the substitute. Null only queries. Thread-safe.
extern "C" QV_EXPORT QVTrace::TracingFacility* manageTracingFacility(
    QVTrace::TracingFacility* facility);

namespace QVTrace {

/// Trace levels: a trace point of level L is recorded when L is at most its group's level.
namespace Level {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t Basic = 1;
inline constexpr uint32_t Detailed = 2;
inline constexpr uint32_t Full = 3;
}  // namespace Level

/// Records an `Enter` (`enter` true) or a `Message` with a printf text on `facility`, or on the
/// facility in effect when `facility` is null. May throw as `TracingFacility::traceVPrintfDo`.
void traceText(TracingFacility* facility, bool enter, const char* name, uint32_t level,
               const char* format, ...) __attribute__((format(printf, 5, 6)));

/// A scoped trace point: records `Enter` when built and `Leave` when destroyed, each when the
/// point's level is at most the group's current level at that moment. Not copyable.
class QV_EXPORT Tracer {
  public:
    /// Records `Enter` on `facility` if the level passes. May throw as `traceDo`.
    Tracer(TracingFacility* facility, const uint32_t* groupLevel, const char* name, uint32_t level);

    /// Records `Enter` with a printf text (none if `format` is null) on `facility` if the level
    /// passes. May throw as `traceVPrintfDo`.
    Tracer(TracingFacility* facility, const uint32_t* groupLevel, const char* name, uint32_t level,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

    /// Tests the level first and fetches the facility in effect only when recording. May throw as
    /// `traceDo`.
    Tracer(const uint32_t* groupLevel, const char* name, uint32_t level)
        : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(nullptr) {
        if (passes()) {
            enter();
        }
    }

    /// As above; `enterWithText(facility)` records the `Enter` with its text.
    template <typename EnterWithText>
    Tracer(const uint32_t* groupLevel, const char* name, uint32_t level,
           EnterWithText&& enterWithText)
        : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(nullptr) {
        if (passes()) {
            facility = ::manageTracingFacility(nullptr);
            enterWithText(facility);
        }
    }

    /// Records `Leave` on the facility the `Enter` went to (the one in effect now if the `Enter`
    /// was skipped) if the level passes now. Never throws: a `Leave` that cannot start the worker
    /// is not recorded.
    ~Tracer() {
        if (passes()) {
            leave();
        }
    }

    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

  private:
    bool passes() const noexcept {
        // Relaxed: the level is a setting; a change may take effect a few records late.
        return traceLevel <= __atomic_load_n(levelVariable, __ATOMIC_RELAXED);
    }
    // Fetches the facility in effect and records the `Enter` without text on it.
    void enter();
    void leave() noexcept;

    const uint32_t* levelVariable;
    const char* traceName;
    uint32_t traceLevel;
    TracingFacility* facility;
};

static_assert(sizeof(Tracer) == 32);

}  // namespace QVTrace

/// Defines the process-wide level variable `__qv_trace_<group>` of a trace group, at global scope
/// in a header. Exported and `inline`, so g++ gives it unique binding: one instance per process
/// even when several loaded libraries define it.
#define QV_TRACE_GROUP_DEFINE(group) QV_EXPORT inline uint32_t __qv_trace_##group = 0

#define QV_TRACE_CONCAT_(a, b) a##b
#define QV_TRACE_CONCAT(a, b) QV_TRACE_CONCAT_(a, b)

/// Whether a point of `level` in `group` is recorded now (a relaxed load and a compare).
#define QV_TRACE_ENABLED(group, level) \
    ((level) <= __atomic_load_n(&__qv_trace_##group, __ATOMIC_RELAXED))

/// Scoped trace point without text until the end of the enclosing block. Put it at the start of a
/// block, one per line.
#define QV_TRACE_SCOPE(group, level, name) \
    ::QVTrace::Tracer QV_TRACE_CONCAT(qvTracer_, __LINE__)(&__qv_trace_##group, (name), (level))

/// Scoped trace point whose `Enter` carries a printf text (format and arguments after `name`);
/// the arguments are evaluated only when the point is recorded.
#define QV_TRACE_SCOPE_TEXT(group, level, name, ...)                                        \
    ::QVTrace::Tracer QV_TRACE_CONCAT(qvTracer_, __LINE__)(                                 \
        &__qv_trace_##group, (name), (level), [&](::QVTrace::TracingFacility* qvFacility) { \
            ::QVTrace::traceText(qvFacility, true, (name), (level), __VA_ARGS__);           \
        })

/// Message trace point with a printf text; arguments are evaluated only when recorded.
#define QV_TRACE_MESSAGE(group, level, name, ...)                               \
    do {                                                                        \
        if (QV_TRACE_ENABLED(group, level)) {                                   \
            ::QVTrace::traceText(nullptr, false, (name), (level), __VA_ARGS__); \
        }                                                                       \
    } while (false)
