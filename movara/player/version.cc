// The library's release number; bumped when the interface changes.
namespace movara::detail {
extern const int kLibraryRelease;
const int kLibraryRelease = 1;
}  // namespace movara::detail
