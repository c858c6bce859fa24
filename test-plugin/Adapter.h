#ifndef MIRL_TEST_PLUGIN_ADAPTER_H
#define MIRL_TEST_PLUGIN_ADAPTER_H

#include "adapter/PluginAdapter.h"

// Serves one variant of MirlTestPlugin to hosts: the library keeps one for the time-domain
// variant and one for the frequency-domain variant.
class Adapter : public _MirlPlugin::Mirl::PluginAdapterBase {
public:
    explicit Adapter(bool frequencyDomainInput);
    ~Adapter() override;

protected:
    // A new MirlTestPlugin of this adapter's variant, owned by the caller.
    _MirlPlugin::Mirl::Plugin *createPlugin(float inputSampleRate) override;

private:
    bool m_frequencyDomainInput;
};

#endif
