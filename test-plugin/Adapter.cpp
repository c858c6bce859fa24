/*
 * Each plugin created here gets the input domain fixed when its adapter was constructed.
 */
#include "test-plugin/Adapter.h"

#include "test-plugin/MirlTestPlugin.h"

Adapter::Adapter(bool frequencyDomainInput)
    : PluginAdapterBase(), m_frequencyDomainInput(frequencyDomainInput) {}

Adapter::~Adapter() = default;

_MirlPlugin::Mirl::Plugin *Adapter::createPlugin(float inputSampleRate) {
    // The rate may differ between calls; the variant cannot.
    return new MirlTestPlugin(inputSampleRate, m_frequencyDomainInput);
}
