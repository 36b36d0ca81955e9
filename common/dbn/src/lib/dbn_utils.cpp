// Reading and writing one DBN file.
#include "dbn/dbn_utils"

#include <capnp/serialize.h>

#include "common/dbn/src/lib/internal/DbnFiles"
#include "common/dbn/src/lib/internal/ErrorBuffer"

namespace dbn_utils {

using dbn_merge::detail::fail;

bool read_dbn(DbnBuilderObject& obj, const std::string& path, char* err) {
  dbn_merge::detail::FilePtr file;
  if (auto problem = dbn_merge::detail::open_input_file(path, file)) {
    return fail(err, "Can't open input dbn file \"", path, "\": ", *problem);
  }
  // The segment table is checked before the Cap'n Proto reader is built, since the reader starts
  // from that table.
  if (auto problem = dbn_merge::detail::segment_table_problem(::fileno(file.get()))) {
    return fail(err, "Can't read input dbn file \"", path, "\": ", *problem);
  }
  const int fd = ::fileno(file.get());
  capnp::StreamFdMessageReader reader(fd, dbn_merge::detail::dbn_reader_options(fd));
  auto root = reader.getRoot<dbn2_0_0::DbnMain>();
  if (root.getTopoInfo().size() != 1) return fail(err, "Expected exactly one topoInfo");
  // Copies the whole tree into the object's own message. The file and the reader end with this
  // function, so `obj.root` has to point into `obj.message` and is valid only as long as that
  // message.
  obj.message.setRoot(root);
  obj.root = obj.message.getRoot<dbn2_0_0::DbnMain>();
  return true;
}

bool write_dbn(capnp::MallocMessageBuilder& message, const std::string& path, char* err) {
  return dbn_merge::detail::replace_file_with_message(message, path, err);
}

}  // namespace dbn_utils
