#pragma once
/// Marks the names the plug-in exports to its host; everything else stays hidden.

#define QV_EXPORT __attribute__((visibility("default")))
