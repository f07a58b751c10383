// The module's factory template table: one filter class, "Halvane QT Source
// Filter", with the setup data the filter mapper records for it. The registered
// pins are the decoded ones; the compressed pins that may replace them are not
// registered.
#include "dshow/ClassFactory.h"
#include "filter/MovieSourceFilter.h"
#include "platform/Uuids.h"

namespace {

const AMOVIESETUP_MEDIATYPE kVideoPinTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kAudioPinTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};

const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(WIDE("Video Output")), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 1,
     kVideoPinTypes},
    {const_cast<LPWSTR>(WIDE("Audio Output")), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 1,
     kAudioPinTypes},
};

const AMOVIESETUP_FILTER kSourceFilterSetup = {
    &CLSID_MovieSourceFilter, WIDE("Halvane QT Source Filter"), MERIT_UNLIKELY, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {WIDE("Halvane QT Source Filter"), &CLSID_MovieSourceFilter, CMovieSourceFilter::CreateInstance, nullptr,
     &kSourceFilterSetup},
};
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];
