# The native replacements compute the game's x87 bits: no contraction into fused operations,
# no fast-math reassociation, anywhere in the game bridges.
target_compile_options(vd_game PRIVATE -ffp-contract=off -fno-fast-math)
