// The module's entry points. Creation, unloading and registration are the base
// classes' (dshow/ClassFactory.h, dshow/Registration.h) over g_Templates; on
// Linux the loader's constructor and destructor of the module stand in for the
// process attach and detach that Windows sends to DllMain.
#include "dshow/ClassFactory.h"

#ifdef _WIN32
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" MODULE_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason,
                                             LPVOID lpReserved) {
  return DllEntryPoint(hInstance, dwReason, lpReserved);
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
  return AMovieDllRegisterServer2(TRUE);
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return AMovieDllRegisterServer2(FALSE);
}

#ifndef _WIN32
namespace {

// An address inside this module: its instance handle, which dladdr maps to the
// module's file.
const char g_moduleInstance = 0;

HINSTANCE ModuleInstance() {
  return reinterpret_cast<HINSTANCE>(const_cast<char*>(&g_moduleInstance));
}

__attribute__((constructor)) void ModuleLoaded() {
  DllMain(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleUnloaded() {
  DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
#endif
