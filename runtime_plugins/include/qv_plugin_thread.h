#pragma once
/// Tells the plug-in's own threads (the handler workers and the pipeline threads, on which
/// completion callbacks run) from the host's, for entry points that must not run on them.

namespace QV {

/// Marks the calling thread as a plug-in thread for the rest of its life. Called first thing by
/// every thread the plug-in starts; never blocks, never throws.
void markPluginThread() noexcept;

/// Whether the calling thread was marked by `markPluginThread`. Never blocks, never throws.
bool onPluginThread() noexcept;

}  // namespace QV
