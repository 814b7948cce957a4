#include "platform/foundation/FileContents.hpp"

#include <gtest/gtest.h>

#include "platform/foundation/Error.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace platform::files {
namespace {

TEST(FileContentsTest, ReadsWholeFilesAndNamesTheFailure) {
    const velmora::testsupport::TemporaryDirectory folder("file-contents");
    std::string large(200000, 'x');
    large[123456] = '\0';
    EXPECT_EQ(readContents(folder.write("large.bin", large)), large);
    EXPECT_EQ(readContents(folder.write("empty", "")), "");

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

}  // namespace
}  // namespace platform::files
