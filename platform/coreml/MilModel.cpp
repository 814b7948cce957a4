// MilModel: loading a model directory into a compiled function, and running predictions on pooled frames.
#include "platform/coreml/MilModel.hpp"

#include "platform/coreml/FeatureBinding.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/ModelDescriptionReader.hpp"
#include "platform/coreml/OutputCollection.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Classifier.hpp"
#include "platform/coreml/mil/FunctionCompiler.hpp"
#include "platform/coreml/mil/Kernel.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"

namespace coreml {

namespace fs = std::filesystem;

// Loads a compiled model directory and runs predictions on it. load() parses the program, picks a
// function, compiles it and then derives the description, filling the members that the other
// methods rely on. predict() takes a frame from the pool, binds inputs and states, runs the
// function and collects outputs, after which the frame is reset and returned. The list of idle
// frames is shared between calls and guarded by framesMutex_.
MilModel::~MilModel() = default;

std::size_t MilModel::compiledStepCount() const { return function_->stepCount(); }

std::shared_ptr<MilModel> MilModel::load(const fs::path& path, std::shared_ptr<const MLModelConfiguration> configuration) {
    std::error_code ec;
    // Tested before the directory check, so a package gets the hint to compile it.
    if (path.extension() == ".mlpackage")
        throw MLModelError::unsupportedModelType("model package (compile it with MLModel::compileModel first): " + path.string());
    if (!fs::is_directory(path, ec)) throw MLModelError::unreadableModel("no model directory at " + path.string());
    const ModelDescriptionReader reader(path);
    mil::Program program = mil::parseProgram(reader.programText());

    std::shared_ptr<MilModel> model(new MilModel());
    // A null configuration is replaced by a default one, so the dereferences below need no null
    // check.
    model->configuration_ = configuration ? configuration : std::make_shared<const MLModelConfiguration>();
    std::string functionName;
    if (model->configuration_->functionName) functionName = *model->configuration_->functionName;
    else functionName = reader.defaultFunctionName();
    if (functionName.empty()) functionName = "main";
    mil::Function* function = nullptr;
    // The pointer refers into program.functions, so program must stay alive and that list
    // unchanged until loading ends. If names repeat, the last match wins.
    for (auto& f : program.functions)
        if (f.name == functionName) function = &f;
    // A program's sole function is accepted under another name only when the configuration did not
    // ask for one; an explicit name must match.
    if (!function && !model->configuration_->functionName && program.functions.size() == 1) function = &program.functions[0];
    if (!function) throw MLModelError::invalidModel("the program has no function '" + functionName + "'");
    model->functionName_ = function->name;
    model->classifier_ = mil::lowerClassifier(*function);
    const auto& classifier = model->classifier_;

    const auto& threads = model->configuration_->threadCount;
    model->returned_ = std::make_shared<mil::ReturnedBuffers>();
    // An absent, zero or negative thread count falls back to the hardware's count.
    model->pool_ = mil::ThreadPool::shared(threads && *threads > 0 ? *threads : mil::ThreadPool::hardwareThreads());
    model->weights_ = std::make_unique<mil::WeightFiles>(path);
    // The model's threads decode and pack the large weights.
    mil::FunctionCompiler compiler(*function, *model->weights_, model->configuration_->quantizedActivations, model->pool_.get());
    model->function_ = compiler.compile();
    // Constants live in the model's own buffers now: drop the mapping of the
    // weight files (its pages would count against resident memory).
    model->weights_.reset();
    // Describing needs the compiled function, so it has to follow compile().
    model->description_ = reader.describe(*function, *model->function_, classifier);
    return model;
}

// Reuses the most recently returned frame, or makes one when the pool is empty. The lock covers
// only the list, so making a frame does not block other calls. New and reused frames alike are
// passed to drainInto.
std::unique_ptr<mil::Frame> MilModel::takeFrame() {
    std::unique_ptr<mil::Frame> frame;
    {
        std::lock_guard lock(framesMutex_);
        if (!frames_.empty()) {
            frame = std::move(frames_.back());
            frames_.pop_back();
        }
    }
    if (!frame) frame = function_->makeFrame();
    returned_->drainInto(*frame);
    return frame;
}

void MilModel::giveBack(std::unique_ptr<mil::Frame> frame) {
    // Reset comes before the push, so another call cannot pick up a frame that is still being
    // reset.
    function_->reset(*frame);
    std::lock_guard lock(framesMutex_);
    frames_.push_back(std::move(frame));
}

// Allocates a separate zero-filled buffer for each described state, in description order, so each
// call yields an independent state.
std::shared_ptr<MLState> MilModel::makeState() {
    if (function_->states.empty()) throw MLModelError::invalidArgument("the model has no state inputs");
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers;
    for (const auto& d : description_.states)
        buffers.emplace_back(d.name, MLMultiArray::make(d.stateConstraint->bufferShape, d.stateConstraint->dataType));
    return std::make_shared<MLState>(std::move(buffers));
}

// Finds the writable input that belongs to the output, then matches its slot to a declared input
// of the given name. Only fp32 and int32 inputs qualify.
bool MilModel::updatesInPlace(const std::string& input, const std::string& output) const {
    for (const auto& w : function_->writableInputs) {
        if (w.output != output) continue;
        for (const auto& i : function_->inputs)
            if (i.slot == w.slot && i.name == input && (i.type.dtype == mil::DType::fp32 || i.type.dtype == mil::DType::int32)) return true;
    }
    return false;
}

std::shared_ptr<MLFeatureProvider> MilModel::predict(const MLFeatureProvider& inputs, MLState* state,
                                                     const MLPredictionOptions& options) {
    const auto& fn = *function_;
    std::unique_ptr<mil::Frame> frame = takeFrame();
    frame->pool = pool_.get();
    // Returns the frame on every exit, including an exception from binding or running. The result
    // of collectOutputs is built before this destructor runs, so outputs are gathered before the
    // frame is reset.
    struct Return {
        MilModel* model;
        std::unique_ptr<mil::Frame>& frame;
        ~Return() { model->giveBack(std::move(frame)); }
    } giveBackOnExit{this, frame};

    bindInputs(fn, description_, inputs, options, *frame);
    bindStates(fn, state, *frame);

    fn.run(*frame);

    return collectOutputs(fn, description_, classifier_, *frame, options, returned_);
}

std::shared_ptr<MLModel> MLModel::load(const fs::path& path, std::shared_ptr<const MLModelConfiguration> configuration) {
    return MilModel::load(path, std::move(configuration));
}

}  // namespace coreml
