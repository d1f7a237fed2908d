#pragma once
/// Trace groups and the switches read from "qv_trace.ini": the registry each tracing facility
/// holds, and the load-time registration of a group's level variable.

#include "qv_export.h"
#include "qv_trace_points.h"

#include <cstddef>
#include <cstdint>

namespace QVTrace {

/// The registered trace groups of one facility, the levels configured for groups by name and the
/// three output switches. Written only while groups are registered (library load, serialised by
/// the dynamic loader) and read afterwards; not synchronised otherwise.
struct QV_EXPORT TraceGroupsRegistry {
    static constexpr size_t maxGroups = 1000;
    static constexpr size_t maxConfigEntries = 1000;
    static constexpr size_t configNameSize = 64;
    /// `configCount` once the file was read (or found missing) without a group entry.
    static constexpr uint64_t configReadEmpty = ~uint64_t{0};

    /// One registered group: its level variable and its name (static string).
    struct GroupEntry {
        uint32_t* level;
        const char* name;
    };
    /// One group level from the configuration file.
    struct ConfigEntry {
        uint32_t level;
        char name[configNameSize];
    };

    /// Reads "qv_trace.ini" from the trace folder into the switches and `configEntries`. A
    /// missing or unreadable file (or a trace folder that cannot be created) leaves everything
    /// off and sets `configCount` to `configReadEmpty`. Never throws for a file-system failure.
    void loadConfig();

    /// Adds a group (level variable and static name) and sets its level from the first
    /// configured entry of the same name, ignoring letter case; reads the file first if it has not
    /// been read. A group beyond the 1000th is ignored and keeps its level.
    void registerGroup(uint32_t* levelVariable, const char* groupName);

    bool statsEnabled;
    bool immediateFlush;
    bool toStdout;
    uint64_t groupCount;
    GroupEntry groupEntries[maxGroups];
    ConfigEntry configEntries[maxConfigEntries];
    /// 0: the file has not been read; `configReadEmpty`: read, no group entry.
    uint64_t configCount;
};

static_assert(sizeof(TraceGroupsRegistry::GroupEntry) == 16);
static_assert(sizeof(TraceGroupsRegistry::ConfigEntry) == 68);
static_assert(sizeof(TraceGroupsRegistry) == 8 + 8 + 16 * 1000 + 68 * 1000 + 8);

/// Registers a group with the facility in effect when constructed; a static object of this type
/// beside the group's level variable registers the group at library load. Never throws for a
/// file-system failure.
class QV_EXPORT TraceGroupRegistrar {
  public:
    TraceGroupRegistrar(uint32_t* levelVariable, const char* groupName);
};

}  // namespace QVTrace

/// Registers the group `group` at load of the library or program whose source holds this line
/// (put it in a .cpp of that library, never in a static library, where an unreferenced object
/// would be dropped by the linker).
#define QV_TRACE_GROUP_REGISTER(group)                                                          \
    [[maybe_unused]] static const ::QVTrace::TraceGroupRegistrar qvTraceGroupRegistrar_##group( \
        &__qv_trace_##group, #group)
