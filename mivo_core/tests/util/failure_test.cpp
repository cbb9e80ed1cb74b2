// Failures keep their kind through every layer that adds its context, and
// an operating-system error names the kind of disk trouble it was.
#include "mivo/failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "mivo/result.hpp"

namespace {

using mivo::Failure;
using mivo::FailureKind;

mivo::Result<int> refused_at_the_source() { return mivo::fail(Failure(FailureKind::CannotConnect, "refused")); }

mivo::Result<int> passed_up_with_context() {
  auto r = refused_at_the_source();
  // Adding text in front of the error has to yield a Failure that still carries its kind. Were it
  // reduced to plain text, fail would give the kind Other, as the bare-text test shows.
  if (!r) return mivo::fail("fetch https://a.test/x: " + r.error());
  return *r;
}

TEST(Failure, context_added_on_the_way_up_keeps_the_kind_and_reads_as_one_line) {
  const auto r = passed_up_with_context();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::CannotConnect);
  EXPECT_EQ(r.error().text, "fetch https://a.test/x: refused");
  // Binding the error to a string reference shows that a Failure can be used wherever its text is
  // expected.
  const std::string& as_text = r.error();
  EXPECT_EQ(as_text, "fetch https://a.test/x: refused");
  EXPECT_EQ(fmt::format("[x] {}", r.error().message()), "[x] fetch https://a.test/x: refused");
}

TEST(Failure, a_bare_text_is_a_failure_of_no_known_kind) {
  mivo::Status s = mivo::fail("write a.part: short write");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, FailureKind::Other);
  // The status is optional and stays empty unless the failure was made from an HTTP answer.
  EXPECT_FALSE(s.error().http_status);
  const Failure status = Failure::http(404, "GET /x returned 404 Not Found");
  EXPECT_EQ(status.kind, FailureKind::HttpStatus);
  EXPECT_EQ(status.http_status, 404);
}

// Several codes share one kind: a used-up quota (EDQUOT) counts as a full disk just as ENOSPC
// does, and EACCES and EPERM both mean missing permission. EIO and EINTR fall to Other.
TEST(Failure, an_os_error_names_its_kind_of_disk_trouble_and_the_place) {
  const struct {
    int os_error;
    FailureKind kind;
  } cases[] = {
      {ENOSPC, FailureKind::DiskFull},    {EDQUOT, FailureKind::DiskFull}, {EACCES, FailureKind::NoPermission},
      {EPERM, FailureKind::NoPermission}, {EROFS, FailureKind::ReadOnly},  {ENOTDIR, FailureKind::NotAFolder},
      {ENOENT, FailureKind::NotFound},    {EIO, FailureKind::Other},       {EINTR, FailureKind::Other},
  };
  for (const auto& c : cases) {
    const Failure f = mivo::disk_failure("open /d/x.part: why", c.os_error, "/d/x.part");
    EXPECT_EQ(f.kind, c.kind) << c.os_error;
    EXPECT_EQ(f.text, "open /d/x.part: why");
    // A failure counts as the disk's exactly when its code was given a kind of its own, and only
    // then is the path passed in kept.
    EXPECT_EQ(f.is_disk(), c.kind != FailureKind::Other) << c.os_error;
    if (f.is_disk()) {
      EXPECT_EQ(f.path, "/d/x.part");
    } else {
      EXPECT_FALSE(f.path) << "a failure that is not the disk's names no place of it";
    }
  }
}

}  // namespace
