#pragma once
/// Pieces of the texts the Axelera back end reports through the error path.

#include <cstddef>
#include <span>
#include <string>

/// Every report of the back end starts with this text.
inline const std::string kAxeleraErrorPrefix = "Axelera runtime error: ";

/// Sizes in unsigned decimal joined by "x" (1x224x224x3); the empty text for an empty shape.
inline std::string axeleraShapeText(std::span<const size_t> shape) {
    std::string text;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (d != 0) {
            text += 'x';
        }
        text += std::to_string(shape[d]);
    }
    return text;
}
