// The embeddings export file: every timed embedding of a run with its cluster, as one JSON array.
#include <string>

#include "Ostrelline/OfflineDiarization/OfflineClustering.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline::OfflineClustering {

// Builds all records in memory and writes them with a single call at the end, so an error while
// building leaves the target file as it was. Memory use therefore grows with the number of
// embeddings, and write errors pass to the caller.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    using platform::json::Json;
    Json records = Json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        Json record = Json::object();
        record["chunkIndex"] = e.chunkIndex;
        record["speakerIndex"] = e.speakerIndex;
        record["startFrame"] = e.startFrame;
        record["endFrame"] = e.endFrame;
        record["startTime"] = e.startTime;
        record["endTime"] = e.endTime;
        record["embedding256"] = platform::json::floatArray(e.embedding256);
        record["rho128"] = e.rho128;
        // The cluster is matched by position, so `assignments` must be in the order of
        // `embeddings`. An embedding beyond the end of a shorter list is still exported, with
        // cluster -1.
        record["cluster"] = i < assignments.size() ? assignments[i] : std::int64_t{-1};
        records.push_back(std::move(record));
    }
    platform::files::writeContentsAtomically(path, platform::json::dump(records));
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace ostrelline::OfflineClustering
