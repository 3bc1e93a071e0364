/* Runs a converted sentence-embedding model through ONNX Runtime and compares
 * its vectors with expected ones.
 *
 *   check_model LIBONNXRUNTIME MODEL CASES [MIN_COSINE]
 *
 * CASES has one case per line: the id count n, n token ids, then the expected
 * vector. Every case is run alone and all of them together as one right-padded
 * batch; the vector is the mean of "last_hidden_state" over the attention mask,
 * scaled to unit length, as the engine computes it. Prints the smallest cosine
 * and exits 0 when it reaches MIN_COSINE (default 0.9999), 1 otherwise. */
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "onnxruntime_c_api.h"

/* Loads an ONNX Runtime library at run time, reads the cases into memory, and pushes them through
   runBatch, first one by one and then all at once, so that padding effects show up as a difference
   between the two minimum cosines. Each case owns its token ids and expected vector until main
   frees them. The API table is shared through one static pointer, which main must fill before
   check or runBatch is used. Failures to load, read or run end the process with status 2, apart
   from the 1 for a low cosine. */
typedef struct {
  int64_t *ids;
  size_t n;
  double *vec;
  size_t dim;
} Case;

static const OrtApi *ort;

/* A null status means success. The message belongs to the status, so it is printed before the
   release. */
static void check(OrtStatus *st, const char *what) {
  if (st) {
    fprintf(stderr, "check_model: %s: %s\n", what, ort->GetErrorMessage(st));
    ort->ReleaseStatus(st);
    exit(2);
  }
}

static size_t readCases(const char *path, Case **out) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    exit(2);
  }
  size_t cap = 16, count = 0;
  Case *cases = malloc(cap * sizeof(Case));
  char *line = NULL;
  size_t len = 0;
  /* getline reuses and grows one buffer, so each case copies its numbers out before the next line
     is read. */
  while (getline(&line, &len, f) > 0) {
    char *p = line, *end;
    long n = strtol(p, &end, 10);
    /* No leading number, as on a blank line, means there is no case here. */
    if (end == p) continue;
    p = end;
    /* A count of 0 still asks for one element, because malloc(0) may return NULL. */
    Case c = {malloc((n ? n : 1) * sizeof(int64_t)), (size_t)n, NULL, 0};
    for (long k = 0; k < n; ++k) {
      c.ids[k] = strtoll(p, &end, 10);
      p = end;
    }
    size_t vcap = 512;
    c.vec = malloc(vcap * sizeof(double));
    /* The vector's length is not stored in the line: strtod takes values until it can convert
       nothing more, and the capacity doubles from 512 to 1024 and so on. */
    for (;;) {
      double v = strtod(p, &end);
      if (end == p) break;
      p = end;
      if (c.dim == vcap) c.vec = realloc(c.vec, (vcap *= 2) * sizeof(double));
      c.vec[c.dim++] = v;
    }
    if (count == cap) cases = realloc(cases, (cap *= 2) * sizeof(Case));
    cases[count++] = c;
  }
  free(line);
  fclose(f);
  *out = cases;
  return count;
}

/* Runs rows [first, first+rows) as one batch; returns the smallest cosine. */
static double runBatch(OrtSession *session, const Case *cases, size_t first, size_t rows) {
  /* The longest row sets the width. Rows of 3 and 5 ids give seq 5, and the shorter row's mask
     reads 1 1 1 0 0, its padding left at the zeros from calloc. */
  size_t seq = 0;
  for (size_t r = 0; r < rows; ++r)
    if (cases[first + r].n > seq) seq = cases[first + r].n;
  int64_t *ids = calloc(rows * seq, sizeof(int64_t));
  int64_t *mask = calloc(rows * seq, sizeof(int64_t));
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < cases[first + r].n; ++k) {
      ids[r * seq + k] = cases[first + r].ids[k];
      mask[r * seq + k] = 1;
    }
  OrtMemoryInfo *mem;
  check(ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem), "memory info");
  int64_t shape[2] = {(int64_t)rows, (int64_t)seq};
  OrtValue *inputs[2] = {NULL, NULL};
  /* The tensor wraps the ids buffer without copying it, so the buffer must outlive both the run
     and the value. */
  check(ort->CreateTensorWithDataAsOrtValue(mem, ids, rows * seq * sizeof(int64_t), shape, 2,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[0]),
        "input_ids");
  check(ort->CreateTensorWithDataAsOrtValue(mem, mask, rows * seq * sizeof(int64_t), shape, 2,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[1]),
        "attention_mask");
  const char *inNames[2] = {"input_ids", "attention_mask"};
  const char *outNames[1] = {"last_hidden_state"};
  /* A null output lets the runtime allocate the tensor; it is released below. */
  OrtValue *output = NULL;
  check(ort->Run(session, NULL, inNames, (const OrtValue *const *)inputs, 2, outNames, 1, &output), "run");

  OrtTensorTypeAndShapeInfo *info;
  check(ort->GetTensorTypeAndShape(output, &info), "output shape");
  int64_t dims[3] = {0, 0, 0};
  size_t ndims = 0;
  check(ort->GetDimensionsCount(info, &ndims), "output rank");
  /* dims has room for three entries, so the rank is checked before they are fetched. */
  if (ndims != 3) {
    fprintf(stderr, "check_model: output rank %zu, expected 3\n", ndims);
    exit(2);
  }
  check(ort->GetDimensions(info, dims, 3), "output dims");
  ort->ReleaseTensorTypeAndShapeInfo(info);
  float *out;
  check(ort->GetTensorMutableData(output, (void **)&out), "output data");
  /* The pooling below indexes by rows and seq, so the output must have exactly that shape. */
  if (dims[0] != (int64_t)rows || dims[1] != (int64_t)seq) {
    fprintf(stderr, "check_model: output shape [%ld, %ld, %ld] for input [%zu, %zu]\n", (long)dims[0],
            (long)dims[1], (long)dims[2], rows, seq);
    exit(2);
  }
  size_t dim = (size_t)dims[2];
  double worst = 1.0;
  double *pooled = calloc(dim, sizeof(double));
  for (size_t r = 0; r < rows; ++r) {
    const Case *c = &cases[first + r];
    if (c->dim != dim) {
      fprintf(stderr, "check_model: case %zu has %zu values, model gives %zu\n", first + r, c->dim, dim);
      exit(2);
    }
    memset(pooled, 0, dim * sizeof(double));
    /* Only the row's real tokens are summed. With seq 5 and dim 4, row 1, token 2, component 3 is
       out[(5 + 2) * 4 + 3], or out[31]. The sum is not divided by n, since a positive factor
       cancels in the cosine. */
    for (size_t k = 0; k < c->n; ++k)
      for (size_t d = 0; d < dim; ++d) pooled[d] += out[(r * seq + k) * dim + d];
    double dot = 0, na = 0, nb = 0;
    for (size_t d = 0; d < dim; ++d) {
      dot += pooled[d] * c->vec[d];
      na += pooled[d] * pooled[d];
      nb += c->vec[d] * c->vec[d];
    }
    double cosv = dot / (sqrt(na) * sqrt(nb));
    if (!(cosv >= worst)) worst = cosv; /* NaN counts as worst */
  }
  free(pooled);
  /* The out pointer refers to memory inside this value, so it is released only after pooling. */
  ort->ReleaseValue(output);
  ort->ReleaseValue(inputs[0]);
  ort->ReleaseValue(inputs[1]);
  ort->ReleaseMemoryInfo(mem);
  free(ids);
  free(mask);
  return worst;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: check_model LIBONNXRUNTIME MODEL CASES [MIN_COSINE]\n");
    return 2;
  }
  double threshold = argc > 4 ? atof(argv[4]) : 0.9999;
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "check_model: %s\n", dlerror());
    return 2;
  }
  const OrtApiBase *(*getBase)(void) = (const OrtApiBase *(*)(void))dlsym(lib, "OrtGetApiBase");
  /* GetApi returns NULL when the library does not support the API version of the header compiled
     in. */
  if (!getBase || !(ort = getBase()->GetApi(ORT_API_VERSION))) {
    fprintf(stderr, "check_model: no usable OrtGetApiBase in %s\n", argv[1]);
    return 2;
  }
  Case *cases;
  size_t count = readCases(argv[3], &cases);
  if (count == 0) {
    fprintf(stderr, "check_model: no cases in %s\n", argv[3]);
    return 2;
  }
  OrtEnv *env;
  check(ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "check_model", &env), "environment");
  OrtSessionOptions *opts;
  check(ort->CreateSessionOptions(&opts), "session options");
  /* One thread inside each operator keeps the work from being split across cores. */
  check(ort->SetIntraOpNumThreads(opts, 1), "threads");
  OrtSession *session;
  check(ort->CreateSession(env, argv[2], opts, &session), "load model");

  double alone = 1.0;
  for (size_t i = 0; i < count; ++i) {
    double c = runBatch(session, cases, i, 1);
    if (!(c >= alone)) alone = c;
  }
  double batched = runBatch(session, cases, 0, count);
  printf("%zu cases: min cosine %.10f alone, %.10f in one padded batch (1 - cosine %.1e, %.1e)\n", count,
         alone, batched, 1.0 - alone, 1.0 - batched);

  ort->ReleaseSession(session);
  ort->ReleaseSessionOptions(opts);
  ort->ReleaseEnv(env);
  for (size_t i = 0; i < count; ++i) {
    free(cases[i].ids);
    free(cases[i].vec);
  }
  free(cases);
  /* Both minimums must reach the threshold, so a model that is right alone but disturbed by
     padding still exits 1. */
  return alone >= threshold && batched >= threshold ? 0 : 1;
}
