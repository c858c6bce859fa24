// The one table from error kinds to what each boundary makes of them, as docs/mirl-host.md
// documents it: a row out of place would give another kind's exit status or exception.

#include <gtest/gtest.h>

#include <string>

#include "host/lib/Error.h"

using MirlHost::ErrorKind;

TEST(ErrorKinds, EachKindHasItsDocumentedStatusAndException) {
    const struct {
        ErrorKind kind;
        const char *name;
        int status;
        const char *python;
    } cases[] = {
        {ErrorKind::NotFound, "not-found", 1, "LookupError"},
        {ErrorKind::BadArgument, "bad-argument", 2, "ValueError"},
        {ErrorKind::BadInput, "bad-input", 1, "ValueError"},
        {ErrorKind::PluginRefused, "plugin-refused", 1, "RuntimeError"},
        {ErrorKind::PluginBroken, "plugin-broken", 1, "RuntimeError"},
        {ErrorKind::Io, "io", 1, "OSError"},
        {ErrorKind::Interrupted, "interrupted", 130, "KeyboardInterrupt"},
        {ErrorKind::Failed, "failed", 1, "RuntimeError"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const MirlHost::ErrorKindTraits &t = MirlHost::traitsOf(c.kind);
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(std::string(t.name), c.name);
        EXPECT_EQ(t.exitStatus, c.status);
        EXPECT_EQ(std::string(t.pythonException), c.python);
        EXPECT_EQ(MirlHost::HostError(c.kind, "x").exitStatus(), c.status);
    }
    // The names older code throws keep their kinds.
    EXPECT_EQ(MirlHost::UsageError("x").kind(), ErrorKind::BadArgument);
    EXPECT_EQ(MirlHost::HostError("x").kind(), ErrorKind::Failed);
}
