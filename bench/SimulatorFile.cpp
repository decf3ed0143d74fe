/*
 * Finds the simulator library in the folder libtolvar was loaded from and binds the functions the
 * benchmarks call. besideConductor builds the path with conductorFolder, opens the file, then
 * fills each pointer through resolve. An object it returns has every entry set, since a missing
 * one throws.
 */
#include "bench/SimulatorFile.h"

#include <dlfcn.h>

#include <stdexcept>

#include "conductor/ManagedConductor.h"

namespace Tolvar::bench {

namespace {

// T is taken from the field passed in, so the cast follows the field's declared type; dlsym itself
// checks no signature.
template <typename T>
void resolve(void* handle, const char* name, T& entry) {
    entry = reinterpret_cast<T>(::dlsym(handle, name));
    if (!entry) throw std::runtime_error(std::string("the simulator lacks ") + name);
}

}  // namespace

std::string conductorFolder() {
    Dl_info info{};
    // Any function of the library names the file it came from.
    if (::dladdr(reinterpret_cast<void*>(&GetUpdateProgress), &info) == 0 || !info.dli_fname) {
        throw std::runtime_error("cannot tell where libtolvar was loaded from");
    }
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    // "/opt/x/libtolvar.so" gives "/opt/x"; a bare file name gives the current folder.
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

SimulatorFile SimulatorFile::besideConductor() {
    const std::string path = conductorFolder() + "/RhHubAPI.dll";
    SimulatorFile sim;
    sim.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!sim.handle) throw std::runtime_error("cannot open " + path + ": " + ::dlerror());
    resolve(sim.handle, "RHSIM_GetStats", sim.getStats);
    resolve(sim.handle, "RHSIM_ResetStats", sim.resetStats);
    resolve(sim.handle, "RH_InitLib", sim.initLib);
    resolve(sim.handle, "RH_UnInitLib", sim.unInitLib);
    resolve(sim.handle, "RH_OpenHub", sim.openHub);
    resolve(sim.handle, "RH_CloseDev", sim.closeDev);
    resolve(sim.handle, "RH_I2CConfig", sim.i2cConfig);
    resolve(sim.handle, "RH_I2CWrite", sim.i2cWrite);
    resolve(sim.handle, "RH_I2CRead", sim.i2cRead);
    return sim;
}

}  // namespace Tolvar::bench
