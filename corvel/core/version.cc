// The library's release number; bumped when the interface changes.
namespace corvel::detail {
extern const int kLibraryRelease;
const int kLibraryRelease = 1;
}  // namespace corvel::detail
