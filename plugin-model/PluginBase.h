#ifndef MIRL_PLUGIN_MODEL_PLUGINBASE_H
#define MIRL_PLUGIN_MODEL_PLUGINBASE_H

#include <string>
#include <vector>

namespace _MirlPlugin {
namespace Mirl {

// Identity, parameters and programs of a plugin. Strings and lists go by value so that a plugin
// can build them on the fly; the adapter copies what it keeps.
class PluginBase {
public:
    virtual ~PluginBase() {}

    // The plugin interface version this model implements. The adapter refuses any other.
    virtual unsigned int getMirlApiVersion() const { return 2; }

    virtual std::string getIdentifier() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getDescription() const = 0;
    virtual std::string getMaker() const = 0;
    virtual std::string getCopyright() const = 0;
    virtual int getPluginVersion() const = 0;

    struct ParameterDescriptor {
        std::string identifier;
        std::string name;
        std::string description;
        std::string unit;
        float minValue = 0.0f;
        float maxValue = 0.0f;
        float defaultValue = 0.0f;
        bool isQuantized = false;
        float quantizeStep = 0.0f;
        // Passed on to hosts only when isQuantized is true and the list is not empty.
        std::vector<std::string> valueNames;
    };

    typedef std::vector<ParameterDescriptor> ParameterList;
    typedef std::vector<std::string> ProgramList;

    virtual ParameterList getParameterDescriptors() const { return ParameterList(); }
    virtual float getParameter(std::string) const { return 0.0f; }
    virtual void setParameter(std::string, float) {}

    virtual ProgramList getPrograms() const { return ProgramList(); }
    virtual std::string getCurrentProgram() const { return std::string(); }
    virtual void selectProgram(std::string) {}

    virtual std::string getType() const = 0;
};

} // namespace Mirl
} // namespace _MirlPlugin

#endif
