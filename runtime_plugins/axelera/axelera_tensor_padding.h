#pragma once
/// Conversion between the host's unsigned 8-bit N, H, W, C tensors and the padded signed 8-bit
/// device tensors of a Metis model: padding of inputs before a run, de-padding of outputs after.
///
/// A core's `preprocess` and `postprocess` (`AxeleraCore`) call `preprocessInputs` and
/// `postprocessOutputs`, which convert each tensor as `pad_tensor` and `depad_tensor` do; the two
/// per-tensor steps are traced as kAxeleraPadTensorScope and kAxeleraDepadTensorScope, names
/// hosts read back. One check of how a device shape and a padding vector lead to the host shape
/// serves every copy. All of these functions run on one thread per call and touch nothing but
/// their arguments; every failure is reported through `QV_ERROR_ADD` (raises `QVException`).

#include "axelera_tensor_descriptor.h"

#include "axelera_buffer_pool.h"

#include "qv_tensor.h"

#include <cstddef>
#include <vector>

/// Copies the host tensor `host` (unsigned 8-bit, N, H, W, C, dense) into the device tensor
/// `device`, laid out with `descriptor.padding` around it: every value is shifted by -128 (its top
/// bit flipped), the first trailing channel-padding byte of each pixel is 127, every other padding
/// byte 0. Writes every byte of `device`, so its buffer may come uninitialised. The host buffer
/// is read as bytes whatever its declared element type. Raises `QVException` when the shapes
/// (rank 4 each) do not match through the padding or a buffer is smaller than its shape.
void pad_tensor(const QV::BasicTensor& host, QV::BasicTensor& device,
                const TensorDescriptor& descriptor);

/// Copies the device tensor `device` (signed 8-bit, padded by `descriptor.padding`) without its
/// padding into the host tensor `host`, shifting every value by +128 (its top bit flipped).
/// Padding bytes of `device` are not read; every byte of `host` is written. Raises `QVException`
/// when the shapes (rank 4 each) do not match through the padding or a buffer is too small.
void depad_tensor(const QV::BasicTensor& device, QV::BasicTensor& host,
                  const TensorDescriptor& descriptor);

/// Checks the first `numInputs` host tensors of `inputs` against `descriptors` and replaces each
/// by its padded device tensor (id i, "preprocessed_tensor", int8_t, the device shape, default
/// quantisation); the host buffer is released if the tensor owned it. Per input, in order: the
/// shape check ("Axelera model expected input shape: ... Recieved shape: ..."), then the checks
/// that keep the copy in bounds (missing tensor, no buffer, elements wider than one byte, buffer
/// smaller than the shape). On a failure the inputs already converted keep their device tensors
/// and the failing and later ones are left unchanged. Raises `QVException`; allocation failures
/// raise `std::bad_alloc`. With a `pool`, the device buffers come from it when it holds blocks
/// of their size.
void preprocessInputs(QV::BasicTensorVector& inputs,
                      const std::vector<TensorDescriptor>& descriptors, size_t numInputs,
                      AxeleraBufferPool* pool = nullptr);

/// Replaces the first `numOutputs` device tensors of `outputs` by their de-padded host tensors
/// (id i, "postprocessed_tensor", uint8_t, the host shape, the descriptor's quantisation); each
/// device buffer is released as its host tensor takes its place. An output whose shape is not of
/// rank 4 fails with "Output tensor i is not a 4d shape in format of AxBxCxD. Actual shape: ...";
/// outputs after a failing one are left as they were. Raises `QVException`; allocation failures
/// raise `std::bad_alloc`. With a `pool`, each device buffer goes back to it instead of being
/// freed; the host tensors are ordinary owned buffers either way (the host frees them).
void postprocessOutputs(QV::BasicTensorVector& outputs,
                        const std::vector<TensorDescriptor>& descriptors, size_t numOutputs,
                        AxeleraBufferPool* pool = nullptr);
