// JSON form of CPLD device trees, shared by the container reader and writer and the database
// loader. Not part of the data model's interface.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

class PGMIO_PCF_FILE_INFO;
class PGMIO_PCF_MAPPED_DATA;
class PGMIO_PCF_INFO;

// A bad description; the text names where.
struct PCF_TREE_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One tree: the file information (m_has_cpld set) and its mapped data; patterns erased.
void pcf_tree_from_json(const nlohmann::json& tree, const std::string& where,
                        PGMIO_PCF_FILE_INFO& info, PGMIO_PCF_MAPPED_DATA& mapped);
// A list of trees with their patterns taken from the image (which must hold exactly each
// tree's pattern words); a null image leaves the patterns erased.
void pcf_trees_from_json(const nlohmann::json& list, const std::string& where, const uint8_t* jed,
                         uint64_t jed_bits, const std::string& device_name, PGMIO_PCF_INFO& out);
nlohmann::json pcf_trees_to_json(const PGMIO_PCF_INFO& trees);
