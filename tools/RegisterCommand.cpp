// halvane register | unregister [--module PATH]
//
// Calls the module's DllRegisterServer or DllUnregisterServer and says where
// the registration went: the registration store of the platform layer (the
// file named by HALVANE_REGISTRY, else the per-user default), and what it now
// holds for the filter's class.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/GuidText.h"
#include "platform/RegistrationStore.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"

namespace {

std::string ClassKey() { return "CLSID\\{" + GuidToString(kMovieSourceClsid) + "}"; }
std::string FilterKey() {
  return "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{" + GuidToString(kMovieSourceClsid) + "}";
}

std::string TextValue(const CRegistrationStore& store, const std::string& key, const std::string& name) {
  const RegistryValue* value = store.GetValue(key, name);
  std::string text;
  if (!value || !CRegistrationStore::ValueText(*value, &text)) return "";
  return text;
}

}  // namespace

int RunRegister(const std::vector<std::string_view>& args) {
  const bool registering = args[0] == "register";
  std::string module, error;
  for (size_t i = 1; i < args.size(); ++i) {
    if (TakeModuleOption(args, &i, &module, &error)) {
      if (!error.empty()) return CommandLineError(error);
    } else {
      return CommandLineError("unknown argument '" + std::string(args[i]) + "' for " + std::string(args[0]));
    }
  }

  std::string origin;
  const std::string path = FindModulePath(module, &origin);
  const std::string store = CRegistrationStore::GetDefaultPath();
  HRESULT hr = S_OK;
  {
    CModuleClient client;
    if (!client.LoadModule(path, &error)) {
      ReportFileError(path, "cannot load the filter module (" + origin + "): " + error);
      return kExitFailure;
    }
    hr = registering ? client.RegisterServer() : client.UnregisterServer();
  }
  const char* call = registering ? "DllRegisterServer" : "DllUnregisterServer";
  if (FAILED(hr)) {
    ReportFileError(path, std::string(call) + " returned " + HResultText(hr) + " (registration store " +
                              (store.empty() ? std::string("unknown: no HALVANE_REGISTRY and no home folder") : store) +
                              ")");
    return kExitFailure;
  }

  CRegistrationStore contents;
  const LONG read = store.empty() ? ERROR_FILE_NOT_FOUND : contents.Load(store);
  const std::string name = TextValue(contents, ClassKey(), "");
  const std::string server = TextValue(contents, ClassKey() + "\\InprocServer32", "");
  const bool filterRecord = contents.KeyExists(FilterKey());
  std::printf("%s: %s\n", call, HResultText(hr).c_str());
  std::printf("module: %s (%s)\n", DisplayName(path).c_str(), origin.c_str());
  std::printf("registration store: %s%s\n", DisplayName(store).c_str(),
              std::getenv("HALVANE_REGISTRY") && *std::getenv("HALVANE_REGISTRY") ? " (HALVANE_REGISTRY)"
                                                                                 : " (the per-user default)");
  if (read != ERROR_SUCCESS) {
    std::printf("the store cannot be read back (error %ld)\n", static_cast<long>(read));
  } else if (registering) {
    std::printf("class %s: \"%s\", in-process server %s\n", ClassKey().c_str(), DisplayName(name).c_str(),
                server.empty() ? "(none)" : DisplayName(server).c_str());
    std::printf("filter record %s: %s\n", FilterKey().c_str(), filterRecord ? "present" : "missing");
  } else {
    std::printf("class %s: %s\n", ClassKey().c_str(), contents.KeyExists(ClassKey()) ? "still present" : "removed");
    std::printf("filter record %s: %s\n", FilterKey().c_str(), filterRecord ? "still present" : "removed");
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitOutputFailed;
}
