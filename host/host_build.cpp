// Build identification of the stand-in host.
namespace host {
extern const char kHostBuildName[];
const char kHostBuildName[] = "ovr host";
}  // namespace host
