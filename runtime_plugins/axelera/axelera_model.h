#pragma once
/// The model loaded on one Metis core: the library handles that keep it there and one
/// `TensorDescriptor` per input and output, built from the library's description and the
/// "manifest.json" beside the model file.

#include "axelera_tensor_descriptor.h"
#include "axelera_vendor_handles.h"

#include "qv_tensor.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The library's element width in bits and element kind (0 unsigned, 1 signed, 2 float) as the
/// framework's element type; `source` names the tensor in messages. 8- and 16-bit floats and any
/// other width or kind are reported as `ErrBadParameter` (raises `QVException`).
QV::QVType ax_type_to_qv_type(size_t bits, size_t type, std::string source);

/// One compiled model on one core. A plain member of its core (`AxeleraCore`), never copied or
/// shared; loaded, read and unloaded on the handler's scheduling thread, and read by the core's
/// pipeline thread only for tasks in flight (never while it changes).
class AxeleraModel {
  public:
    /// The empty model: no handles, no descriptors, `zeroPointOffset` 128.
    AxeleraModel() = default;
    /// Releases the instance, then its context.
    ~AxeleraModel();
    AxeleraModel(const AxeleraModel&) = delete;
    AxeleraModel& operator=(const AxeleraModel&) = delete;

    /// Loads the compiled model at `modelPath` onto card `deviceIndex` of the library's device
    /// list, creates its instance and fills the descriptors. Whatever the model still held is
    /// released first (instance before context). Raises `QVException`; a failed load keeps the
    /// handles it got, so `unload` releases them before the next try.
    void loadModelInstance(std::string modelPath, size_t deviceIndex);

    /// Rebuilds `numInputs`, `inputs`, `numOutputs` and `outputs` from the library's description
    /// of `model` and the manifest beside `modelPath`. Raises as `loadModelInstance`.
    void read_model_params(std::string modelPath, axrModel* model);

    /// Releases the instance, then the context, and returns to the empty model. Never throws;
    /// the library's release results are ignored.
    void unload() noexcept;

    /// Sets the `shape` of input (`isInput`) or output `index` from one library tensor record
    /// (`ndims` sizes of `dims`, which holds 8), after checking that its element type is signed
    /// 8-bit. The descriptor lists must already hold `index` + 1 entries. Raises `QVException`.
    void setDeviceTensor(bool isInput, size_t index, const uint64_t* dims, uint64_t ndims,
                         uint64_t bits, uint64_t kind);

    /// Gives every input its padding and every output its padding and quantisation from the parsed
    /// `manifest`, after checking it against the descriptors' shapes: padding entries of 8,
    /// inputs of rank 4, padding within each dimension, lists as long as the model's, and
    /// dequantisation entries of [scale, zero point]. Missing keys give the defaults; a top level
    /// other than an object is refused. Raises `QVException`; a key whose value is of the wrong
    /// type is reported as `ErrBadParameter` naming the key and `manifestFile` (the manifest's
    /// path, left out of the text when empty). On a failure no descriptor is changed.
    void applyManifest(const nlohmann::json& manifest, const std::string& manifestFile = {});
    /// As above, for a parsed manifest handed over: it is emptied leaves first before it is
    /// freed, also when this raises `std::bad_alloc` (see `QV::clearLeavesFirst`).
    void applyManifest(nlohmann::json&& manifest, const std::string& manifestFile = {});

    /// The manifest's path for `modelPath`: "manifest.json" in the model file's folder (the bare
    /// name when the path has no folder part).
    static std::string manifestPath(const std::string& modelPath);

    /// Library context of this model; null when nothing is loaded. Declared before `instance`,
    /// so that destruction releases the instance first.
    AxeleraContextHandle context;
    /// The model instance on the core; null when nothing is loaded. Always released before
    /// `context`.
    AxeleraInstanceHandle instance;
    /// Number of model inputs, as the library reports it.
    uint64_t numInputs = 0;
    /// One per model input, in the library's input order.
    std::vector<TensorDescriptor> inputs;
    /// Number of model outputs, as the library reports it.
    uint64_t numOutputs = 0;
    /// One per model output, in the library's output order.
    std::vector<TensorDescriptor> outputs;
    /// Added to every zero point of the manifest: outputs reach the host as unsigned 8-bit codes
    /// while the device computes in signed 8-bit.
    int64_t zeroPointOffset = 128;

  private:
    /// Closes `modelFile`.
    void closeModelFile() noexcept;

    /// The model file as it was checked, open while the model is loaded: the library was given
    /// its descriptor's name, which must go on naming that file for as long as the library may
    /// read it. -1 when none is open.
    int modelFile = -1;
};
