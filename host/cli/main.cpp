// ovr: runs a program of procedure steps through the procedure modules.
//
// The executable is only a launcher. The BLAS library starts its worker
// threads as soon as it is loaded and they spin for a while before they
// sleep; on a run of small fits that costs more processor time than the fits.
// So the host library, which brings BLAS in, is loaded only after the
// library's thread count is set to one (unless the user set it); the run's
// THREADS and CPUCOUNT options then give the count the fits use.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kExitHostFailed = 3;

// The host library sits beside the executable.
std::string hostLibraryPath() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "libovrhost.so";
    std::string dir(self, static_cast<std::size_t>(n));
    const std::size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
           "/libovrhost.so";
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) setenv("OPENBLAS_NUM_THREADS", "1", 1);
    const std::string path = hostLibraryPath();
    void* host = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (host == nullptr) {
        std::fprintf(stderr, "ovr: cannot load the host library %s: %s\n", path.c_str(), dlerror());
        return kExitHostFailed;
    }
    using Main = int (*)(int, char**);
    auto run = reinterpret_cast<Main>(dlsym(host, "ovr_main"));
    if (run == nullptr) {
        std::fprintf(stderr, "ovr: the host library %s has no entry point: %s\n", path.c_str(),
                     dlerror());
        return kExitHostFailed;
    }
    return run(argc, argv);
}
