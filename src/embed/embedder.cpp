// Sentence embedder on ONNX Runtime's C API. The runtime library is opened at
// run time and reached only through the table OrtGetApiBase returns.
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cmath>

#include "embed/embed.h"
#include "platform/platform.h"

namespace mnemora {

namespace {

constexpr uint32_t kApiVersion = 20;
constexpr int kDefaultThreads = 2;
constexpr int kMaxThreadsFloor = 16;

enum Feed { kIds = 0, kMask = 1, kTypes = 2 };

// True when st is a failure; its message (or "unknown") goes to message, and
// the status is released.
bool failed(const OrtApi* api, OrtStatus* st, std::string* message = nullptr) {
  if (!st) return false;
  if (message) {
    const char* m = api->GetErrorMessage(st);
    *message = m && *m ? m : "unknown";
  }
  api->ReleaseStatus(st);
  return true;
}

// Element type and dimensions of a declared input or output; false when it is
// not a tensor.
bool declaredTensor(const OrtApi* api, OrtTypeInfo* info, ONNXTensorElementDataType& type,
                    std::vector<int64_t>& dims) {
  if (!info) return false;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  size_t rank = 0;
  bool ok = !failed(api, api->GetOnnxTypeFromTypeInfo(info, &kind)) && kind == ONNX_TYPE_TENSOR &&
            !failed(api, api->CastTypeInfoToTensorInfo(info, &tensor)) && tensor &&
            !failed(api, api->GetTensorElementType(tensor, &type)) &&
            !failed(api, api->GetDimensionsCount(tensor, &rank));
  if (ok) {
    dims.assign(rank, 0);
    ok = rank == 0 || !failed(api, api->GetDimensions(tensor, dims.data(), rank));
  }
  api->ReleaseTypeInfo(info);
  return ok;
}

}  // namespace

struct Embedder::Runtime {
  void* library = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memoryInfo = nullptr;
  OrtAllocator* allocator = nullptr;  // the runtime's own; never released

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    if (api) {
      if (session) api->ReleaseSession(session);
      if (memoryInfo) api->ReleaseMemoryInfo(memoryInfo);
      if (env) api->ReleaseEnv(env);
    }
    closeLibrary(library);
  }
};

Embedder::Embedder() = default;
Embedder::~Embedder() = default;
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;

void Embedder::setNonContentIds(const std::vector<int64_t>& ids) { nonContent = {ids.begin(), ids.end()}; }

bool Embedder::load(const std::string& libraryPath, const std::string& modelPath, int threadCount) {
  // Everything is built aside and only replaces the current session once the
  // new one works, so a failed reload leaves a usable embedder.
  auto rt = std::make_unique<Runtime>();
  auto fail = [this](const std::string& why) {
    loadError = why;
    return false;
  };
  std::string message;
  rt->library = openLibrary(libraryPath, message);
  if (!rt->library) return fail("cannot load the runtime library " + libraryPath + ": " + message);
  auto getApiBase = reinterpret_cast<decltype(&OrtGetApiBase)>(findSymbol(rt->library, "OrtGetApiBase"));
  if (!getApiBase) return fail("OrtGetApiBase is missing from " + libraryPath);
  const OrtApiBase* base = getApiBase();
  const OrtApi* api = base ? base->GetApi(kApiVersion) : nullptr;
  if (!api) return fail("the runtime library does not offer API version 20");
  rt->api = api;
  if (failed(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "mnemora", &rt->env), &message))
    return fail("cannot create the runtime environment: " + message);

  // Intra-op workers past the machine's processors only contend, and the
  // runtime starts every one of them eagerly: an absurd count (a saturated
  // argument, a host's typo) would never finish loading. Counts up to the
  // machine's size, or kMaxThreadsFloor on small machines, are kept as asked.
  const int ceiling = std::max(kMaxThreadsFloor, hardwareThreads());
  const int intraThreads = threadCount >= 1 ? std::min(threadCount, ceiling) : kDefaultThreads;
  auto makeOptions = [&]() -> OrtSessionOptions* {
    OrtSessionOptions* options = nullptr;
    if (failed(api, api->CreateSessionOptions(&options))) return nullptr;
    failed(api, api->SetIntraOpNumThreads(options, intraThreads));
    failed(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    // Workers sleep between runs instead of spinning: a spinning worker
    // holds a core for a while after every text, which the service's own
    // passes over the rows (and the user's other programs) then lack.
    failed(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
    return options;
  };

  std::string newProvider = "cpu", newDmlError;
  OrtSessionOptions* options = makeOptions();
  if (!options) return fail("cannot create session options");
  const char* keys[] = {"device_id"};
  const char* values[] = {"0"};
  OrtStatus* st = api->SessionOptionsAppendExecutionProvider(options, "DmlExecutionProvider", keys, values, 1);
  if (!st) st = api->CreateSession(rt->env, modelPath.c_str(), options, &rt->session);
  api->ReleaseSessionOptions(options);
  if (!st) {
    newProvider = "dml";
  } else {
    failed(api, st, &newDmlError);
    if (rt->session) api->ReleaseSession(rt->session);
    rt->session = nullptr;
    options = makeOptions();
    if (!options) return fail("cannot create session options");
    st = api->CreateSession(rt->env, modelPath.c_str(), options, &rt->session);
    api->ReleaseSessionOptions(options);
    if (failed(api, st, &message)) return fail("cannot create a session for " + modelPath + ": " + message);
  }

  if (failed(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->memoryInfo), &message) ||
      failed(api, api->GetAllocatorWithDefaultOptions(&rt->allocator), &message))
    return fail("cannot set up tensor memory: " + message);

  size_t inputCount = 0, outputCount = 0;
  if (failed(api, api->SessionGetInputCount(rt->session, &inputCount), &message) ||
      failed(api, api->SessionGetOutputCount(rt->session, &outputCount), &message))
    return fail("cannot read the model's inputs and outputs: " + message);
  std::vector<std::string> inNames, outNames;
  for (size_t i = 0; i < inputCount + outputCount; ++i) {
    char* name = nullptr;
    const bool input = i < inputCount;
    st = input ? api->SessionGetInputName(rt->session, i, rt->allocator, &name)
               : api->SessionGetOutputName(rt->session, i - inputCount, rt->allocator, &name);
    if (failed(api, st, &message)) return fail("cannot read the model's names: " + message);
    (input ? inNames : outNames).emplace_back(name ? name : "");
    if (name) failed(api, api->AllocatorFree(rt->allocator, name));
  }

  // The model contract: token ids and attention mask at least, 64-bit
  // integer inputs, float token states as the first output.
  if (inputCount < 2)
    return fail(modelPath + " has " + std::to_string(inputCount) +
                " input(s); a sentence-embedding model takes token ids and an attention mask");
  if (outputCount < 1) return fail(modelPath + " has no output");
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  OrtTypeInfo* info = nullptr;
  if (failed(api, api->SessionGetOutputTypeInfo(rt->session, 0, &info)) ||
      !declaredTensor(api, info, type, dims) || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return fail("the first output of " + modelPath + " (" + outNames[0] + ") is not a float tensor");
  if (dims.size() < 2 || dims.size() > 3)
    return fail("the first output of " + modelPath + " (" + outNames[0] + ") has rank " +
                std::to_string(dims.size()) + "; token states need rank 2 or 3");
  const int64_t declaredWidth = dims.back() > 0 ? dims.back() : 0;

  // Inputs with the usual names are fed by name, so models without token type
  // ids work; any other naming is fed by position.
  std::vector<int> newFeeds;
  bool byName = std::find(inNames.begin(), inNames.end(), "input_ids") != inNames.end();
  for (const std::string& n : inNames) {
    if (n == "input_ids") {
      newFeeds.push_back(kIds);
    } else if (n == "attention_mask") {
      newFeeds.push_back(kMask);
    } else if (n == "token_type_ids") {
      newFeeds.push_back(kTypes);
    } else {
      byName = false;
    }
  }
  if (!byName) {
    if (inputCount > 3)
      return fail(modelPath + " has " + std::to_string(inputCount) +
                  " inputs with unfamiliar names; only token ids, attention mask and token type ids can be fed");
    newFeeds.clear();
    for (size_t i = 0; i < std::min<size_t>(inputCount, 3); ++i) newFeeds.push_back(static_cast<int>(i));
  }
  for (size_t i = 0; i < newFeeds.size(); ++i) {
    info = nullptr;
    if (failed(api, api->SessionGetInputTypeInfo(rt->session, i, &info)) || !declaredTensor(api, info, type, dims) ||
        type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      return fail("input " + inNames[i] + " of " + modelPath + " is not a 64-bit integer tensor");
  }

  runtime = std::move(rt);
  inputNames = std::move(inNames);
  outputNames = std::move(outNames);
  feeds = std::move(newFeeds);
  width = declaredWidth;
  threads = intraThreads;
  provider = newProvider;
  dmlError = newDmlError;
  loadError.clear();
  ready = true;
  return true;
}

std::vector<float> Embedder::embed(const std::vector<int64_t>& ids, int maxLength) const {
  if (!ready || !runtime) return {};
  const size_t n = std::min(ids.size(), static_cast<size_t>(std::max(maxLength, 0)));
  if (n == 0) return {};  // a zero-length sequence has no mean

  // A text made only of unknown and special tokens gets a zero vector: it
  // says nothing, and one shared vector would make all such texts identical.
  const bool contentless =
      !nonContent.empty() && std::all_of(ids.begin(), ids.begin() + n, [&](int64_t id) { return nonContent.count(id); });
  if (contentless && width > 0) return std::vector<float>(static_cast<size_t>(width), 0.0f);

  const OrtApi* api = runtime->api;
  std::vector<int64_t> tokenIds(ids.begin(), ids.begin() + n), mask(n, 1), typeIds(n, 0);
  int64_t* arrays[3] = {tokenIds.data(), mask.data(), typeIds.data()};
  const int64_t shape[2] = {1, static_cast<int64_t>(n)};
  std::vector<OrtValue*> inputs(feeds.size(), nullptr);
  std::vector<const char*> names(feeds.size(), nullptr);
  auto releaseInputs = [&]() {
    for (OrtValue* v : inputs)
      if (v) api->ReleaseValue(v);
  };
  for (size_t i = 0; i < feeds.size(); ++i) {
    names[i] = inputNames[i].c_str();
    if (failed(api, api->CreateTensorWithDataAsOrtValue(runtime->memoryInfo, arrays[feeds[i]], n * sizeof(int64_t),
                                                        shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[i]))) {
      releaseInputs();
      return {};
    }
  }
  OrtRunOptions* runOptions = nullptr;
  if (failed(api, api->CreateRunOptions(&runOptions))) runOptions = nullptr;
  const char* outputName = outputNames[0].c_str();
  OrtValue* output = nullptr;
  OrtStatus* st = api->Run(runtime->session, runOptions, names.data(), inputs.data(), inputs.size(), &outputName, 1,
                           &output);
  if (runOptions) api->ReleaseRunOptions(runOptions);
  releaseInputs();
  if (failed(api, st)) {
    if (output) api->ReleaseValue(output);
    return {};
  }

  OrtTensorTypeAndShapeInfo* shapeInfo = nullptr;
  size_t total = 0, rank = 0;
  int64_t dims[4] = {0, 0, 0, 0};
  float* data = nullptr;
  bool ok = !failed(api, api->GetTensorTypeAndShape(output, &shapeInfo));
  ok = ok && !failed(api, api->GetTensorShapeElementCount(shapeInfo, &total)) &&
       !failed(api, api->GetDimensionsCount(shapeInfo, &rank)) &&
       !failed(api, api->GetDimensions(shapeInfo, dims, std::min<size_t>(rank, 4)));
  if (shapeInfo) api->ReleaseTensorTypeAndShapeInfo(shapeInfo);
  ok = ok && !failed(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&data))) && data;
  if (!ok) {
    api->ReleaseValue(output);
    return {};
  }

  // Width from the last dimension of [1, seq, h] or [seq, h]. The model may
  // return fewer positions than it was given (models that read only a
  // prefix), so the mean runs over the rows actually present.
  int64_t h = rank >= 3 ? dims[2] : rank == 2 ? dims[1] : static_cast<int64_t>(total / n);
  if (h <= 0) h = kDefaultVectorWidth;
  const size_t hidden = static_cast<size_t>(h);
  const size_t rows = std::min(n, total / hidden);
  if (rows == 0) {
    api->ReleaseValue(output);
    return {};
  }
  std::vector<float> result(hidden, 0.0f);
  if (!contentless) {
    for (size_t t = 0; t < rows; ++t) {
      const float* row = data + t * hidden;
      for (size_t j = 0; j < hidden; ++j) result[j] += row[j];
    }
    const float count = static_cast<float>(rows);
    for (float& v : result) v /= count;
  }
  api->ReleaseValue(output);

  float sum = 0.0f;
  for (float v : result) sum += v * v;
  const float norm = std::sqrt(sum);
  if (norm > 1e-8f)
    for (float& v : result) v /= norm;
  return result;
}

}  // namespace mnemora
