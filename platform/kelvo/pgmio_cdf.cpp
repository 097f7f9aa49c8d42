#include "kelvo/pgmio_cdf.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "kelvo/pgmio_error.h"
#include "kelvo_internal.h"

using nlohmann::json;

namespace {

constexpr const char* k_format = "tamsel-chain";
constexpr uint64_t k_max_file_bytes = 16u << 20;
constexpr size_t k_max_positions = 1024;
constexpr size_t k_max_children = 64;

struct CDF_ERROR {
    std::string text;
};

void ops_to_json(uint32_t mask, json& obj) {
    json names = json::array();
    uint32_t rest = mask;
    for (uint32_t bit = 1; bit && bit <= PGM_OP_ERASE; bit <<= 1) {
        if ((mask & bit) && *pgm_op_name(bit)) {
            names.push_back(pgm_op_name(bit));
            rest &= ~bit;
        }
    }
    obj["operations"] = names;
    if (rest)
        obj["op_bits"] = kelvo_hex32(rest);
}

uint64_t num(const json& obj, const char* key, uint64_t max, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end())
        return 0;
    uint64_t v = 0;
    if (it->is_boolean())
        v = it->get<bool>() ? 1 : 0;
    else if (it->is_number_unsigned())
        v = it->get<uint64_t>();
    else if (!(it->is_string() && kelvo_parse_number(it->get<std::string>(), &v)))
        throw CDF_ERROR{where + ": \"" + key + "\" is not a number"};
    if (v > max)
        throw CDF_ERROR{where + ": \"" + key + "\" out of range"};
    return v;
}

std::string text(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return "";
    if (!it->is_string())
        throw CDF_ERROR{where + ": \"" + key + "\" is not text"};
    return it->get<std::string>();
}

uint32_t ops_from_json(const json& obj, const std::string& where) {
    uint32_t mask = 0;
    if (auto it = obj.find("operations"); it != obj.end()) {
        if (!it->is_array())
            throw CDF_ERROR{where + ": \"operations\" is not a list"};
        for (const auto& n : *it) {
            if (!n.is_string())
                throw CDF_ERROR{where + ": an operation is not a name"};
            const uint32_t bit = pgm_op_from_name(n.get<std::string>());
            if (!bit)
                throw CDF_ERROR{where + ": unknown operation \"" + n.get<std::string>() + "\""};
            mask |= bit;
        }
    }
    return mask | static_cast<uint32_t>(num(obj, "op_bits", 0xFFFFFFFFu, where));
}

PGM_DEVICE* resolve_device(std::string name, const std::string& file, size_t position,
                           PGM_UPDATE_DEVICE_CALLBACK callback, const std::string& where) {
    if (name.empty())
        return nullptr;
    if (PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name))
        return d;
    if (!callback)
        throw CDF_ERROR{where + ": unknown device \"" + name + "\""};
    std::string f = file, pos = std::to_string(position);
    const std::string original = name;
    switch (callback(&name, &f, &pos)) {
        case PGM_UPDATE_DEVICE_REPLACE:
            if (PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name))
                return d;
            throw CDF_ERROR{where + ": unknown device \"" + name + "\" (in place of \"" + original +
                            "\")"};
        case PGM_UPDATE_DEVICE_SKIP:
            return nullptr;
        default:
            throw CDF_ERROR{where + ": unknown device \"" + original + "\""};
    }
}

void read_element(const json& e, size_t position, const std::string& base,
                  PGM_UPDATE_DEVICE_CALLBACK callback, PGM_CHAIN_ELEMENT& el) {
    const std::string where = "position " + std::to_string(position);
    if (!e.is_object())
        throw CDF_ERROR{where + ": not an object"};
    const std::string file = text(e, "file", where);
    el.set_position(static_cast<unsigned>(position));
    if (!file.empty())
        el.set_path(FIO_PATH(file).resolved_against(base));
    el.set_device(resolve_device(text(e, "device", where), file, position, callback, where));
    el.set_operation_mask(ops_from_json(e, where));
    el.set_user_display_name(text(e, "display_name", where));
    el.set_prpof(FIO_PATH(text(e, "pr_file", where)).resolved_against(base));
    el.set_prpof_operation_mask(static_cast<uint32_t>(num(e, "pr_op_bits", 0xFFFFFFFFu, where)));
    el.set_ips_path(FIO_PATH(text(e, "ips_file", where)).resolved_against(base));
    if (auto fl = e.find("flags"); fl != e.end()) {
        if (!fl->is_object())
            throw CDF_ERROR{where + ": \"flags\" is not an object"};
        for (auto it = fl->begin(); it != fl->end(); ++it) {
            const PGM_ELEMENT_FLAG f = pgm_flag_from_name(it.key());
            if (f == PGM_FLAG_COUNT)
                throw CDF_ERROR{where + ": unknown flag \"" + it.key() + "\""};
            el.set_flag(f, static_cast<uint32_t>(num(*fl, it.key().c_str(), 0xFFFFFFFFu, where)));
        }
    }
    if (auto ch = e.find("children"); ch != e.end()) {
        if (!ch->is_array())
            throw CDF_ERROR{where + ": \"children\" is not a list"};
        if (ch->size() > k_max_children)
            throw CDF_ERROR{where + ": too many children"};
        for (size_t i = 0; i < ch->size(); ++i) {
            const json& c = (*ch)[i];
            const std::string w = where + " child " + std::to_string(i);
            if (!c.is_object())
                throw CDF_ERROR{w + ": not an object"};
            PGM_CHILD child;
            child.kind = static_cast<unsigned>(num(c, "kind", 255, w));
            if (c.find("kind") == c.end())
                child.kind = 4;
            const std::string cf = text(c, "file", w);
            if (!cf.empty())
                child.file = FIO_PATH(cf).resolved_against(base);
            child.op_mask = ops_from_json(c, w);
            child.display_name = text(c, "display_name", w);
            child.flash_map_type = static_cast<unsigned>(num(c, "flash_map_type", 255, w));
            child.start_addr = num(c, "start_addr", ~0ull, w);
            child.bitstream_size = num(c, "bits", ~0ull, w);
            child.device = resolve_device(text(c, "device", w), cf, position, callback, w);
            el.add_child(child);
        }
    }
}

}  // namespace

bool PGMIO_CDF::read_text(const std::string& content, const std::string& name,
                          const std::string& base, PGM_PROGRAMMING_MODE& mode,
                          std::vector<PGM_CHAIN_ELEMENT*>& elements,
                          PGM_UPDATE_DEVICE_CALLBACK callback, bool load_files,
                          std::string* error) {
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> made;
    try {
        json root;
        try {
            root = json::parse(content);
        } catch (const json::exception& e) {
            throw CDF_ERROR{std::string("not valid JSON: ") + e.what()};
        }
        if (!root.is_object())
            throw CDF_ERROR{"not a chain description"};
        if (text(root, "format", "top level") != k_format)
            throw CDF_ERROR{"not a chain description (format)"};
        if (num(root, "version", 0xFFFF, "top level") != 1)
            throw CDF_ERROR{"unsupported version"};
        PGM_PROGRAMMING_MODE m;
        if (!pgm_mode_from_name(text(root, "mode", "top level"), &m))
            throw CDF_ERROR{"unknown programming mode \"" + text(root, "mode", "top level") + "\""};
        auto chain = root.find("chain");
        if (chain == root.end() || !chain->is_array())
            throw CDF_ERROR{"no chain"};
        if (chain->size() > k_max_positions)
            throw CDF_ERROR{"too many chain positions"};
        for (size_t i = 0; i < chain->size(); ++i) {
            auto el = std::make_unique<PGM_CHAIN_ELEMENT>();
            read_element((*chain)[i], i, base, callback, *el);
            if (load_files && !el->get_path().is_empty() &&
                !PGM_CHAIN_ELEMENT::create_chain_element(el.get(), true, nullptr, false))
                throw CDF_ERROR{"position " + std::to_string(i) + ": " + PGMIO_ERROR::last()};
            made.push_back(std::move(el));
        }
        mode = m;
    } catch (const CDF_ERROR& e) {
        kelvo_set_error("Chain file " + name + ": " + e.text, error);
        return false;
    }
    for (auto& e : made)
        elements.push_back(e.release());
    return true;
}

bool PGMIO_CDF::read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                     std::vector<PGM_CHAIN_ELEMENT*>& elements, PGM_UPDATE_DEVICE_CALLBACK callback,
                     bool load_files, std::string* error) {
    std::string content;
    if (!kelvo_read_text_file(path.text(), k_max_file_bytes, &content, error))
        return false;
    std::string base = path.get_directory();
    if (base.empty())
        base = ".";
    return read_text(content, path.text(), base, mode, elements, callback, load_files, error);
}

std::string PGMIO_CDF::to_text(PGM_PROGRAMMING_MODE mode,
                               const std::vector<PGM_CHAIN_ELEMENT*>& elements) {
    json root = json::object();
    root["format"] = k_format;
    root["version"] = 1;
    root["mode"] = pgm_mode_name(mode);
    json chain = json::array();
    for (const PGM_CHAIN_ELEMENT* el : elements) {
        json e = json::object();
        if (!el) {
            chain.push_back(e);
            continue;
        }
        if (el->get_device())
            e["device"] = el->get_device()->get_name();
        if (!el->get_path().is_empty())
            e["file"] = el->get_path().text();
        ops_to_json(el->get_operation_mask(), e);
        if (!el->get_user_display_name().empty())
            e["display_name"] = el->get_user_display_name();
        if (!el->get_prpof().is_empty())
            e["pr_file"] = el->get_prpof().text();
        if (el->get_prpof_operation_mask())
            e["pr_op_bits"] = kelvo_hex32(el->get_prpof_operation_mask());
        if (!el->get_ips_path().is_empty())
            e["ips_file"] = el->get_ips_path().text();
        json flags = json::object();
        for (unsigned f = 0; f < PGM_FLAG_COUNT; ++f)
            if (const uint32_t v = el->get_flag(static_cast<PGM_ELEMENT_FLAG>(f)))
                flags[pgm_flag_name(static_cast<PGM_ELEMENT_FLAG>(f))] = v;
        if (!flags.empty())
            e["flags"] = flags;
        if (el->get_n_children()) {
            json children = json::array();
            for (const PGM_CHILD& c : el->children()) {
                json cj = json::object();
                cj["kind"] = c.kind;
                if (c.device)
                    cj["device"] = c.device->get_name();
                if (!c.file.is_empty())
                    cj["file"] = c.file.text();
                ops_to_json(c.op_mask, cj);
                if (!c.display_name.empty())
                    cj["display_name"] = c.display_name;
                if (c.flash_map_type)
                    cj["flash_map_type"] = c.flash_map_type;
                if (c.start_addr)
                    cj["start_addr"] = c.start_addr;
                if (c.bitstream_size)
                    cj["bits"] = c.bitstream_size;
                children.push_back(cj);
            }
            e["children"] = children;
        }
        chain.push_back(e);
    }
    root["chain"] = chain;
    std::string text;
    if (!kelvo_dump_json(root, 2, "Chain description", &text, nullptr))
        return std::string();
    return text + "\n";
}

bool PGMIO_CDF::write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                      const std::vector<PGM_CHAIN_ELEMENT*>& elements, std::string* error) {
    PGMIO_ERROR::clear();
    const std::string t = to_text(mode, elements);
    if (t.empty()) {
        kelvo_set_error("Can't write chain file " + path.text() + ": " + PGMIO_ERROR::last(),
                        error);
        return false;
    }
    return kelvo_write_file(path.text(), t.data(), t.size(), error,
                            kelvo_element_inputs(&elements));
}
