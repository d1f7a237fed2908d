// The known name that a slip of the keyboard meant.

#include "qvrun_commands.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace QV::Host {
namespace {

// Steps from `a` to `b`, one per character inserted, removed or changed, or pair of neighbours
// swapped (optimal string alignment): "modle" is one step from "model", as a person sees it.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> steps(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        steps[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        steps[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            steps[i][j] =
                std::min({steps[i - 1][j] + 1, steps[i][j - 1] + 1, steps[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                steps[i][j] = std::min(steps[i][j], steps[i - 2][j - 2] + 1);
            }
        }
    }
    return steps[a.size()][b.size()];
}

std::string lowerCase(std::string text) {
    for (char& character : text) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    return text;
}

}  // namespace

std::optional<std::string> nearestName(const std::string& name,
                                       const std::vector<std::string>& known) {
    const std::string typed = lowerCase(name);
    // A slip is at most a third of the name, and at least one step is allowed.
    const size_t allowed = std::max<size_t>(1, typed.size() / 3);
    std::optional<std::string> best;
    size_t bestSteps = allowed + 1;
    for (const std::string& candidate : known) {
        const std::string lower = lowerCase(candidate);
        // The start of exactly this name counts as a near one.
        const size_t steps =
            !typed.empty() && lower.rfind(typed, 0) == 0 ? 1 : editDistance(typed, lower);
        if (steps < bestSteps) {
            best = candidate;
            bestSteps = steps;
        }
    }
    return best;
}

}  // namespace QV::Host
