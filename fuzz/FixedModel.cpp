// The fixed model of the model-file targets.
#include "fuzz/FixedModel.hpp"

#include <vector>

#include "fuzz/FuzzTarget.hpp"
#include "platform/coreml/mil/Blob.hpp"

namespace velmora::fuzz {

namespace {

// Builds one small model in memory and writes it out as a model directory, with chosen files
// swapped. The weight writer returns an offset for each constant, and the program text quotes
// those offsets, so text and weight bytes come from the same build and must stay a pair. The pair
// is built on the first call and shared from then on.
std::string blob(const std::string& type, uint64_t offset) {
    return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
}

}  // namespace

const FixedModel& fixedModel() {
    static const FixedModel model = [] {
        using coreml::mil::DType;
        coreml::mil::BlobWriter writer;
        const std::vector<double> vector{0.5, -1.0, 2.0, 0.25};
        std::vector<double> matrix(16);
        for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<double>(i) / 8.0 - 1.0;
        // Each offset must reach the text below for the constant of the same type and shape: a
        // four fp32 values, h the same values as fp16, m sixteen values from -1.0 to 0.875.
        const uint64_t a = writer.appendValues(DType::fp32, vector);
        const uint64_t h = writer.appendValues(DType::fp16, vector);
        const uint64_t m = writer.appendValues(DType::fp32, matrix);
        FixedModel fixed;
        fixed.program =
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [4]> x) {\n"
            "            tensor<fp32, [4]> a = const()[val = " + blob("tensor<fp32, [4]>", a) + "];\n"
            "            tensor<fp16, [4]> h = const()[val = " + blob("tensor<fp16, [4]>", h) + "];\n"
            "            tensor<fp32, [4, 4]> m = const()[val = " + blob("tensor<fp32, [4, 4]>", m) + "];\n"
            "            tensor<fp32, [4]> y = add(x = x, y = a);\n"
            "            tensor<fp16, [4]> g = relu(x = h);\n"
            "            tensor<fp32, [4, 4]> p = mul(x = m, y = m);\n"
            "        } -> (y, g, p);\n}\n";
        fixed.weights = writer.bytes();
        return fixed;
    }();
    return model;
}

std::filesystem::path writeModelDirectory(const std::filesystem::path& directory, const ModelFiles& replaced) {
    const FixedModel& fixed = fixedModel();
    const std::string weights(fixed.weights.begin(), fixed.weights.end());
    writeFile(directory / "model.mil", replaced.program ? *replaced.program : fixed.program);
    writeFile(directory / "weights" / "weight.bin", replaced.weights ? *replaced.weights : weights);
    writeFile(directory / "coremldata.bin", replaced.compiledData ? *replaced.compiledData : std::string());
    std::error_code ec;
    // A directory may be reused, so metadata left by an earlier call is removed; the error code
    // keeps an already absent file from throwing.
    if (replaced.metadata) writeFile(directory / "metadata.json", *replaced.metadata);
    else std::filesystem::remove(directory / "metadata.json", ec);
    return directory;
}

}  // namespace velmora::fuzz
