/*
 * Checks how cached model bundles without flexible-shape metadata are replaced by current ones
 * from the hub, and how the cache is put back when that fails. The fixture fills both the hub and
 * the cache with current bundles whose text says where they came from, and a test then turns some
 * of them legacy. A repair moves all legacy bundles to backup names, downloads replacements,
 * verifies them and deletes the backups. The tests interrupt this at different steps and compare
 * the bundle texts, the leftover backups and the order of moves. The last test goes through the
 * downloader, which carries on with the legacy cache when a repair fails.
 */
#include <gtest/gtest.h>

#include "KokoroHubFixture.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCompatibility.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"

using namespace ostrelline;
using hubtest::readFile;
using hubtest::thrown;
using hubtest::writeFile;
namespace fs = std::filesystem;

namespace {

// The three names are in alphabetical order, the order in which the expected lists and moves below
// are written.
const std::string albert = "KokoroAlbert.mlmodelc";
const std::string alignment = "KokoroAlignment.mlmodelc";
const std::string tail = "KokoroTail.mlmodelc";

std::string backup(const std::string& name) { return KokoroAneModelCacheMigrationCoordinator::backupName(name); }

}  // namespace

// Fixture around one English cache. A bundle's model.mil begins as "cache <name>", becomes "legacy
// <name>" through makeLegacy() and "hub <name>" after a replacement, so its text shows what
// happened to it.
class KokoroAneMigrationTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        publish(KokoroAneVariant::english);
        cache(KokoroAneVariant::english);
    }
    fs::path repo() const { return repoDirectory(KokoroAneVariant::english); }
    /// Makes a cached bundle legacy (its model.mil without the metadata).
    void makeLegacy(const std::string& name) {
        writeFile(repo() / name / "model.mil", kokorotest::milText(false, "legacy " + name));
    }
    std::string mil(const std::string& bundle) const { return readFile(repo() / bundle / "model.mil"); }
    // Calls the coordinator directly, so its exceptions reach the test; ensureModels() would log
    // them and go on.
    void repair() {
        KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(KokoroAneVariants::repo(KokoroAneVariant::english),
                                                                        models, repo());
    }
    /// Records every move and fails the move numbered `failingMove` (1-based).
    void recordMoves(int failingMove = 0) {
        // Starting from the defaults leaves every operation except the move as it is.
        KokoroAneFileManager manager = KokoroAneFileManager::defaults();
        // The original move is copied out first, as the replacement below has to call it.
        auto move = manager.moveItem;
        manager.moveItem = [this, move, failingMove](const fs::path& from, const fs::path& to) {
            // Noted before the failure check, so a move that fails is in the list as well.
            moves.push_back(from.filename().string() + " -> " + to.filename().string());
            // The list has at least one entry by now, so the default of 0 never matches and no
            // move fails.
            if (static_cast<int>(moves.size()) == failingMove) {
                throw platform::PlatformError(platform::PlatformError::cocoaDomain, 513, "no permission");
            }
            move(from, to);
        };
        KokoroAneModelCacheMigrationCoordinator::shared().setFileManagerForTesting(manager);
    }
    std::vector<std::string> moves;
};

TEST_F(KokoroAneMigrationTest, NothingToDo) {
    // A repo directory that does not exist is left alone and must not be created.
    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, models, temp.path() / "absent");
    EXPECT_FALSE(fs::exists(temp.path() / "absent"));
    repair();
    EXPECT_TRUE(logs.messages("KokoroAneModelCacheMigration").empty());
    // With every bundle current, the repair finishes without a single request to the hub.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneMigrationTest, LegacyBundlesAreReplacedInNameOrder) {
    // Made legacy in reverse order, so the sorted result cannot come from the order of creation.
    makeLegacy(tail);
    makeLegacy(albert);
    fs::remove(repo() / alignment / "model.mil");  // unreadable: legacy too
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(
                  repo(), ModelNames::KokoroAne::requiredCoreMLModels(), KokoroAneFileManager::defaults()),
              (std::vector<std::string>{albert, alignment, tail}));
    recordMoves();
    repair();
    EXPECT_TRUE(logs.contains("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: "
                              "KokoroAlbert.mlmodelc, KokoroAlignment.mlmodelc, KokoroTail.mlmodelc"));
    // The moves are the three backups and nothing else: replacements do not arrive through
    // moveItem, and the backups are deleted, not moved.
    EXPECT_EQ(moves, (std::vector<std::string>{albert + " -> " + backup(albert), alignment + " -> " + backup(alignment),
                                               tail + " -> " + backup(tail)}));
    for (const auto& name : {albert, alignment, tail}) {
        EXPECT_EQ(mil(name), kokorotest::milText(true, "hub " + name));
        EXPECT_FALSE(fs::exists(repo() / backup(name)));
    }
    // A bundle that was already current keeps its cached text, so it was not downloaded again.
    EXPECT_EQ(mil("KokoroProsody.mlmodelc"), kokorotest::milText(true, "cache KokoroProsody.mlmodelc"));
    EXPECT_TRUE(logs.contains("Kokoro ANE flexible-shape cache migration completed"));
}

TEST_F(KokoroAneMigrationTest, ReplacementWithoutMetadataRestoresEverything) {
    makeLegacy(albert);
    makeLegacy(tail);
    // Overwrites the published tail with a legacy one. The download itself then succeeds, and the
    // check afterwards has to find the problem.
    hub.addFile(kokorotest::hubRepo, "ANE/" + tail + "/model.mil", kokorotest::milText(false, "hub legacy"));
    auto error = thrown<KokoroAneError>([&] { repair(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: KokoroTail.mlmodelc");
    // The replacement for this bundle was good, yet it is rolled back with the other: the set is
    // replaced as a whole or not at all.
    EXPECT_EQ(mil(albert), kokorotest::milText(false, "legacy " + albert));
    EXPECT_EQ(mil(tail), kokorotest::milText(false, "legacy " + tail));
    EXPECT_FALSE(fs::exists(repo() / backup(albert)));
    EXPECT_FALSE(fs::exists(repo() / backup(tail)));
}

TEST_F(KokoroAneMigrationTest, InterruptedRepairsAreFinishedOrUndone) {
    // replaced: a backup beside a current bundle is stale and goes.
    writeFile(repo() / backup("KokoroProsody.mlmodelc") / "model.mil", kokorotest::milText(false));
    // moved: only the backup is left; it comes back and is migrated again.
    fs::rename(repo() / albert, repo() / backup(albert));
    // The renamed bundle was still current, so its text is made legacy here; otherwise there would
    // be nothing to migrate after the recovery.
    makeLegacy(backup(albert));
    // failed replacement: a bundle without the metadata beside the backup.
    writeFile(repo() / backup(tail) / "model.mil", kokorotest::milText(false, "old tail"));
    makeLegacy(tail);

    repair();
    EXPECT_FALSE(fs::exists(repo() / backup("KokoroProsody.mlmodelc")));
    // The text still says "cache", so the stale backup was deleted and not moved over the current
    // bundle.
    EXPECT_EQ(mil("KokoroProsody.mlmodelc"), kokorotest::milText(true, "cache KokoroProsody.mlmodelc"));
    EXPECT_TRUE(logs.contains("Recovered interrupted Kokoro ANE cache migration for " + albert));
    EXPECT_TRUE(logs.contains("Recovered interrupted Kokoro ANE cache migration for " + tail));
    EXPECT_FALSE(logs.contains("Recovered interrupted Kokoro ANE cache migration for KokoroProsody.mlmodelc"));
    // The recovered bundles take part in the same repair, which lists both of them and leaves the
    // prosody bundle out.
    EXPECT_TRUE(logs.contains("metadata: KokoroAlbert.mlmodelc, KokoroTail.mlmodelc"));
    EXPECT_EQ(mil(albert), kokorotest::milText(true, "hub " + albert));
    EXPECT_EQ(mil(tail), kokorotest::milText(true, "hub " + tail));
    // Looks at the whole repo, to catch a backup left under any name.
    for (const auto& entry : fs::directory_iterator(repo())) {
        EXPECT_EQ(entry.path().string().find(".pre-flexible-shape-migration"), std::string::npos) << entry.path();
    }
}

TEST_F(KokoroAneMigrationTest, FailedMoveRollsBackInReverseOrder) {
    makeLegacy(albert);
    makeLegacy(alignment);
    makeLegacy(tail);
    // The third move is the backup of the tail. The first two are done by then and must be undone.
    recordMoves(3);
    auto error = thrown<platform::PlatformError>([&] { repair(); });
    ASSERT_TRUE(error);
    // The file error arrives with its own type and code, not wrapped in a KokoroAneError.
    EXPECT_EQ(error->code(), 513);
    // Five entries: three attempts, then the two completed moves reversed, last one first. The
    // tail has no reverse move because it never left its place.
    EXPECT_EQ(moves, (std::vector<std::string>{albert + " -> " + backup(albert), alignment + " -> " + backup(alignment),
                                               tail + " -> " + backup(tail), backup(alignment) + " -> " + alignment,
                                               backup(albert) + " -> " + albert}));
    for (const auto& name : {albert, alignment, tail}) {
        EXPECT_EQ(mil(name), kokorotest::milText(false, "legacy " + name));
        EXPECT_FALSE(fs::exists(repo() / backup(name)));
    }
    // All backups are made before the first download, so a failed move costs no request.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneMigrationTest, FailedDownloadKeepsTheLegacyBundles) {
    makeLegacy(albert);
    // Two ways for the download to fail: no network use allowed, then a hub that lacks files of
    // the bundle. The first pass has to restore the legacy bundle, which is the starting point of
    // the second.
    for (bool offline : {true, false}) {
        HFClient::setOfflineMode(offline);
        if (!offline) {
            hub.removeFile(kokorotest::hubRepo, "ANE/" + albert + "/model.mil");
            hub.removeFile(kokorotest::hubRepo, "ANE/" + albert + "/coremldata.bin");
        }
        logs.clear();
        // The failed repair does not reach the caller: the downloader logs it and returns the
        // cached repo.
        EXPECT_EQ(KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, models), repo());
        EXPECT_EQ(mil(albert), kokorotest::milText(false, "legacy " + albert)) << offline;
        EXPECT_FALSE(fs::exists(repo() / backup(albert)));
        EXPECT_TRUE(logs.contains("Could not download replacements for legacy Kokoro ANE bundles (")) << offline;
        EXPECT_TRUE(logs.contains("Kokoro models (english) found in cache at ")) << offline;
    }
}
