/*
 * Checks reading and atomically replacing whole files, on success and on failure. Each test works
 * in a temporary folder of its own and expects errors in the Cocoa domain that carry a code and
 * the path concerned.
 */
#include "platform/foundation/FileContents.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "platform/foundation/Error.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace platform::files {
namespace {

TEST(FileContentsTest, ReadsWholeFilesAndNamesTheFailure) {
    const velmora::testsupport::TemporaryDirectory folder("file-contents");
    std::string large(200000, 'x');
    // A zero byte in the middle shows that the length is carried along; code that took the
    // contents for a C string would stop at 123456 of the 200000 bytes.
    large[123456] = '\0';
    EXPECT_EQ(readContents(folder.write("large.bin", large)), large);
    EXPECT_EQ(readContents(folder.write("empty", "")), "");

    // A path that does not exist and a folder that exists but cannot be read as a file have
    // different codes, so a caller can tell absence from other failures.
    const struct {
        std::filesystem::path path;
        long code;
    } failures[] = {
        {folder.path() / "missing.json", PlatformError::fileReadNoSuchFile},
        {folder.path(), PlatformError::fileReadUnknown},
    };
    for (const auto& failure : failures) {
        try {
            readContents(failure.path);
            ADD_FAILURE() << "expected a read error for " << failure.path;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), PlatformError::cocoaDomain);
            EXPECT_EQ(error.code(), failure.code);
            EXPECT_EQ(error.filePath(), failure.path.string());
        }
    }
}

TEST(FileContentsTest, ReplacesFilesWholeAndNamesTheFailure) {
    const velmora::testsupport::TemporaryDirectory folder("file-contents-write");
    // The old text is longer than the new on purpose: overwriting in place without truncation
    // would leave its tail behind "new".
    const auto target = folder.write("table.json", "old contents that are longer");
    writeContentsAtomically(target, "new");
    EXPECT_EQ(readContents(target), "new");
    writeContentsAtomically(target, "");
    EXPECT_EQ(readContents(target), "");

    // The first path fails because its parent folder is missing, which the write must not create;
    // the second because a folder stands where the file should go.
    const struct {
        std::filesystem::path path;
        long code;
    } failures[] = {
        {folder.path() / "missing" / "table.json", PlatformError::fileNoSuchFile},
        {folder.path(), PlatformError::fileWriteUnknown},
    };
    for (const auto& failure : failures) {
        try {
            writeContentsAtomically(failure.path, "contents");
            ADD_FAILURE() << "expected a write error for " << failure.path;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), PlatformError::cocoaDomain);
            EXPECT_EQ(error.code(), failure.code);
            EXPECT_EQ(error.filePath(), failure.path.string());
        }
    }
    // Only the target is left: no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace platform::files
