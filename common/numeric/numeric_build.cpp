// Build identification of the numeric library.
namespace ovr::numeric {
extern const char kNumericLibraryName[];
const char kNumericLibraryName[] = "ovr numeric";
}  // namespace ovr::numeric
