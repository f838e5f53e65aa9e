// Gives the statement parser the host's data sets when the data service is
// part of the build: variable names, option data sets, the default input.
#include "host/parser/parser_hooks.h"

#if __has_include("host/data/data_context.h")
#include "host/data/data_context.h"

namespace host::parser {
namespace {

int find_variable(void* data_set, std::string_view name) {
    const host::data::DataSet* ds = host::data::DataSet::from_handle(data_set);
    return ds ? ds->find(name) : 0;
}

std::vector<VariableInfo> variables(void* data_set) {
    std::vector<VariableInfo> out;
    if (const host::data::DataSet* ds = host::data::DataSet::from_handle(data_set))
        for (int32_t i = 0; i < ds->var_count(); ++i)
            out.push_back({ds->vars[i]->name, i + 1, !ds->vars[i]->is_numeric()});
    return out;
}

void* open(const DataSetRef& ref, std::string& error) {
    const std::string name = ref.library.empty() ? ref.member : ref.library + "." + ref.member;
    const std::string option =
        ref.option.empty() ? std::string(ref.output ? "OUT=" : "DATA=") : ref.option;
    HostDataSet* ds = ref.output ? host::data::create_output_data_set(name, option)
                                 : host::data::open_option_data_set(name, option);
    // Inside a step the data service has written why it failed.
    if (!ds)
        error = host::data::current_step() ? std::string(kDataSetErrorReported)
                                           : "the data set " + name + " cannot be used";
    return ds;
}

bool set_by(void* data_set, const std::vector<std::pair<std::string, bool>>& by, bool notsorted) {
    return host::data::set_by_variables(static_cast<HostDataSet*>(data_set), by, notsorted);
}

void* default_input() { return host::data::open_option_data_set("", "DATA="); }

struct Registration {
    Registration() { set_data_services({find_variable, variables, open, set_by, default_input}); }
} g_registration;

}  // namespace
}  // namespace host::parser
#endif
