// The facility in effect: substitution through manageTracingFacility, the trace-point macros and
// Tracer levels, and the level-0 trace of an error report.

#include "qv_error_handling.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Exercises the process-wide choice of facility and the macros that write to it. The tests set
// this group's level variable, put a substitute facility in effect through manageTracingFacility,
// run trace points or error reports, and compare the lines that reach a string stream. The level
// and the facility in effect are shared by the whole process, so each test that traces sets the
// level it needs first, and a substitute is taken out of effect before it is destroyed.
QV_TRACE_GROUP_DEFINE(Tracing_Test);

namespace {

using QVTrace::TracingFacility;
using QVTraceTest::splitLines;

// A marker value with all bits set, never a real object: it asks manageTracingFacility to go back
// to the process's own facility. Null cannot serve for that, since it only asks which facility is
// in effect.
TracingFacility* const restoreOwn = reinterpret_cast<TracingFacility*>(~uintptr_t{0});

TEST(ManageTracingFacility, SubstitutesAndRestores) {
    TracingFacility* own = manageTracingFacility(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(manageTracingFacility(nullptr), own);
    std::ostringstream stream;
    TracingFacility substitute(16, 256, &stream);
    // The return value is the facility that was in effect before the call, so installing the
    // substitute still reports the own one.
    EXPECT_EQ(manageTracingFacility(&substitute), own);
    EXPECT_EQ(manageTracingFacility(nullptr), &substitute);
    EXPECT_EQ(manageTracingFacility(restoreOwn), &substitute);
    EXPECT_EQ(manageTracingFacility(nullptr), own);
    // Restoring when the own facility is already in effect changes nothing.
    EXPECT_EQ(manageTracingFacility(restoreOwn), own);
    EXPECT_EQ(manageTracingFacility(nullptr), own);
}

// Runs `body` with a substitute facility writing into a string, and returns its lines.
template <typename Body>
std::vector<std::string> linesOnSubstitute(Body body) {
    std::ostringstream stream;
    {
        auto substitute = std::make_unique<TracingFacility>(64, 4096, &stream);
        manageTracingFacility(substitute.get());
        body();
        // Must come before the block ends: the substitute dies there, and trace points must not
        // reach a destroyed facility. The stream is read only after that, once the lines are
        // written out.
        manageTracingFacility(restoreOwn);
    }
    return splitLines(stream.str());
}

bool endsWith(const std::string& text, const std::string& end) {
    // The size check comes first because the unsigned subtraction below would wrap for a text
    // shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(TracePoints, AreRecordedUpToTheGroupLevel) {
    __qv_trace_Tracing_Test = QVTrace::Level::Detailed;
    const std::vector<std::string> lines = linesOnSubstitute([] {
        // Full is above the group's Detailed level, so this scope leaves no line and adds no
        // indentation: the next scope is still printed as outermost.
        QV_TRACE_SCOPE(Tracing_Test, QVTrace::Level::Full, "Too::deep");
        QV_TRACE_SCOPE(Tracing_Test, QVTrace::Level::Detailed, "Tracing_Test::Class::op");
        QV_TRACE_SCOPE_TEXT(Tracing_Test, QVTrace::Level::Basic, "Tracing_Test::Class::inner",
                            "model %s, %d frames", "m.bin", 3);
        QV_TRACE_MESSAGE(Tracing_Test, QVTrace::Level::Full, "Too::verbose", "%d", 1);
        QV_TRACE_MESSAGE(Tracing_Test, QVTrace::Level::Basic, "Tracing_Test::event", "%d bytes",
                         42);
    });
    // Two enters, one message and two leaves; the two Full points are missing. Each open scope
    // indents by one space, and the leaves come innermost first.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(endsWith(lines[0], "] AA [2] / Tracing_Test::Class::op")) << lines[0];
    EXPECT_TRUE(endsWith(lines[1], "] AA [1]  / Tracing_Test::Class::inner: model m.bin, 3 frames"))
        << lines[1];
    EXPECT_TRUE(endsWith(lines[2], "] AA [1]   - Tracing_Test::event: 42 bytes")) << lines[2];
    // Leaves end in a measured duration that differs from run to run, so only the part up to the
    // arrow is compared.
    EXPECT_NE(lines[3].find("] AA [1]  \\ Tracing_Test::Class::inner  <-- "), std::string::npos);
    EXPECT_NE(lines[4].find("] AA [2] \\ Tracing_Test::Class::op  <-- "), std::string::npos);
}

TEST(TracePoints, DisabledArgumentsAreNotEvaluated) {
    __qv_trace_Tracing_Test = QVTrace::Level::None;
    int evaluated = 0;
    const std::vector<std::string> lines = linesOnSubstitute([&] {
        // The increment shows whether the macro looks at the level before it touches its
        // arguments; a count above zero would mean that disabled trace points still cost their
        // arguments.
        QV_TRACE_SCOPE_TEXT(Tracing_Test, QVTrace::Level::Basic, "S", "%d", ++evaluated);
        QV_TRACE_MESSAGE(Tracing_Test, QVTrace::Level::Basic, "M", "%d", ++evaluated);
    });
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(lines.empty());
}

TEST(TracePoints, ALevelRaisedWhileOpenGivesAnUnmatchedLeave) {
    __qv_trace_Tracing_Test = QVTrace::Level::None;
    const std::vector<std::string> lines = linesOnSubstitute([] {
        {
            QV_TRACE_SCOPE(Tracing_Test, QVTrace::Level::Basic, "Raised");
            // The scope was opened at None and recorded no enter, but its leave is judged by the
            // level at closing time. It is therefore written with the "?" mark and without a
            // duration.
            __qv_trace_Tracing_Test = QVTrace::Level::Basic;
        }
        {
            QV_TRACE_SCOPE(Tracing_Test, QVTrace::Level::Basic, "Lowered");
            // The opposite case: the enter is recorded, the leave is not, so "Lowered" gives a
            // single line.
            __qv_trace_Tracing_Test = QVTrace::Level::None;
        }
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[0], "] AA [1] ?\\ Raised")) << lines[0];
    EXPECT_TRUE(endsWith(lines[1], "] AA [1] / Lowered")) << lines[1];
}

TEST(TracePoints, ALeaveGoesToTheFacilityOfItsEnter) {
    __qv_trace_Tracing_Test = QVTrace::Level::Basic;
    std::ostringstream first;
    std::ostringstream second;
    {
        TracingFacility one(16, 64, &first);
        TracingFacility two(16, 64, &second);
        manageTracingFacility(&one);
        {
            QV_TRACE_SCOPE(Tracing_Test, QVTrace::Level::Basic, "Scope");
            // Switching while the scope is open must not split the pair: both lines belong in the
            // first stream and the second stays empty.
            manageTracingFacility(&two);
        }
        manageTracingFacility(restoreOwn);
    }
    EXPECT_EQ(splitLines(first.str()).size(), 2u);
    EXPECT_TRUE(second.str().empty());
}

TEST(ErrorReportTrace, IsALevel0MessageOnTheFacilityInEffect) {
    __qv_trace_Tracing_Test = QVTrace::Level::None;
    std::string location;
    const std::vector<std::string> lines = linesOnSubstitute([&] {
        // Catching inside the body lets linesOnSubstitute reach its restore call even when the
        // report throws.
        try {
            location = QV::ErrorHandling::location2str(
                __FILE__, std::to_string(__LINE__ + 1).c_str(), __PRETTY_FUNCTION__);
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter, "bad \"value\"");
        } catch (const QV::QVException&) {
        }
        try {
            // 99 is an id without a message of its own, so the name before the colon comes out
            // empty: "- : odd".
            QV_ERROR_ADD(QV::ErrorType::Validation, static_cast<QV::QVErrorID>(99), "odd");
        } catch (const QV::QVException&) {
        }
    });
    // Both reports are traced although the group level is None, as level-0 messages do not depend
    // on it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(location.rfind("test_trace_manage.cpp: ", 0), 0u);
    EXPECT_TRUE(endsWith(
        lines[0], "] AA [0] - Incorrect value of parameter: bad \"value\" (" + location + ")"))
        << lines[0];
    EXPECT_NE(lines[1].find("] AA [0] - : odd (test_trace_manage.cpp: "), std::string::npos)
        << lines[1];
}

}  // namespace
