{
  "chain": [
    {
      "children": [{"bits": 8192, "device": "CFI_64Mb", "display_name": "CFI flash", "file": "flash.tpf", "flash_map_type": 4, "kind": 4, "operations": ["PROGRAM", "VERIFY"], "start_addr": 131072}],
      "device": "VF2A20",
      "display_name": "main fpga",
      "file": "a.tpf",
      "flags": {"sfl": 1, "vapekaves_special_treat": 4},
      "op_bits": "0x00000200",
      "operations": ["PROGRAM"]
    },
    {"device": "NOID8", "operations": []}
  ],
  "format": "tamsel-chain",
  "mode": "JTAG",
  "version": 1
}
