#pragma once
/// The entry points a host calls on a loaded plug-in, and the accessor of its runtime object.
///
/// Failures leave every entry point as exceptions (`QV::QVException`, the JSON library's
/// exceptions or standard-library exceptions): host and plug-in are built against the same
/// standard library and these same definitions.

#include "qv_runtime_agent_if.h"
#include "qv_runtime_device_type.h"

#include "qv_export.h"

#include <cstdint>
#include <memory>

namespace QV {

// Declared only, so that hosts do not compile the runtime core; code that uses the runtime object
// includes qv_async_runtime_base.h.
class AsyncRuntimeBase;

/// The process-wide runtime object. With `release` false it returns the object, creating it
/// first when there is none (discovering the devices and starting the handlers; throws when that
/// fails, and the next call tries again). With `release` true it drops the plug-in's reference,
/// destroying the runtime when that was the last one (which stops and joins every handler), and
/// returns the empty pointer. Creation and release must not overlap any other entry-point call.
QV_EXPORT std::shared_ptr<AsyncRuntimeBase> asyncRuntimeInstance(bool release);

}  // namespace QV

extern "C" {

/// A new agent bound to `modelPath`; the caller owns it and frees it with `freeRuntimeAgent`.
/// A null path raises `std::logic_error`.
QV_EXPORT QV::RuntimeAgentIf* createRuntimeAgent(const char* modelPath);
/// Deletes an agent made by `createRuntimeAgent`; null is ignored.
QV_EXPORT void freeRuntimeAgent(QV::RuntimeAgentIf* agent);
/// Number of device types the plug-in serves (0 without cards).
QV_EXPORT int32_t getNumberOfSupportedDeviceTypes();
/// Copies at most `capacity` device types into the caller's constructed elements (flags OR 7)
/// and returns how many it wrote.
QV_EXPORT uint64_t getSupportedDeviceTypes(QV::RuntimeDeviceType* out, uint64_t capacity);
/// The status document of `deviceName` as compact JSON text, to be released with
/// `freeDeviceStatus`. An unknown name raises `QV::QVException` (ErrBadParameter).
QV_EXPORT const char* getDeviceStatus(const char* deviceName);
/// Releases a text returned by `getDeviceStatus` or `deviceCtrl`; null is ignored.
QV_EXPORT void freeDeviceStatus(const char* text);
/// Answers a device-control request (one strict JSON document) with JSON text, to be released
/// with `freeDeviceStatus`. Malformed text raises the JSON library's parse error.
QV_EXPORT const char* deviceCtrl(const char* request);
/// Releases the runtime object; every agent must have been freed before.
QV_EXPORT void cleanupPlugin();

}  // extern "C"
