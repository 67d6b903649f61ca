// protoc plugin: for every .proto it emits plain C++ records with their
// protobuf codec (.pb.h, .pb.cc) and the test-only conversions to stock
// libprotobuf messages (.pb.crosscheck.h, .pb.crosscheck.cc).

#include <memory>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/coded_stream.h>

#include "crosscheck.h"
#include "model.h"
#include "records.h"

namespace protoc_gen_norla {

namespace {

void write_file(pb::compiler::GeneratorContext* context, const std::string& name,
                const std::string& content) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(name));
  // The coded stream gives its unused buffer space back to the file stream when it is destroyed.
  // It is declared second so that it goes first, while the stream under it still exists.
  pb::io::CodedOutputStream out(stream.get());
  out.WriteRaw(content.data(), static_cast<int>(content.size()));
}

class Generator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& /*parameter*/,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    FileModel model;
    // Nothing is opened until the model is complete, so an unsupported schema produces no partial
    // output, only the message in `error`.
    if (!build_model(file, model, *error)) return false;
    std::string stem = file_stem(file);
    write_file(context, stem + ".pb.h", records_header(model));
    write_file(context, stem + ".pb.cc", records_source(model));
    write_file(context, stem + ".pb.crosscheck.h", crosscheck_header(model));
    write_file(context, stem + ".pb.crosscheck.cc", crosscheck_source(model));
    return true;
  }

  // protoc rejects proto3 files that use `optional` unless the plugin declares this feature.
  // build_model looks only at real oneofs, so the synthetic oneof around such a field does not
  // turn into a variant.
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace

}  // namespace protoc_gen_norla

int main(int argc, char** argv) {
  protoc_gen_norla::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
