# Renders one SVG into a PNG of the resource bundle.
#   cmake -DSRC=<svg> -DOUT=<png> -DSIZE=<pixels> -DTINT=<-|#rrggbb> -DFG=<#rrggbb>
#         -DRSVG=<rsvg-convert> -P render_icon.cmake
# With a tint, every occurrence of the source's foreground colour FG is replaced by the
# tint before rendering.
foreach(var SRC OUT SIZE TINT FG RSVG)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "render_icon: ${var} not given")
    endif()
endforeach()

if(NOT EXISTS "${SRC}")
    message(FATAL_ERROR "Icon source missing: ${SRC} (needed for ${OUT}). "
                        "Install breeze-icon-theme or fix lumivorex/resources/icon_map.tsv.")
endif()

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")

set(input "${SRC}")
if(NOT TINT STREQUAL "-")
    file(READ "${SRC}" svg)
    string(TOLOWER "${FG}" fg_lower)
    string(TOUPPER "${FG}" fg_upper)
    string(REPLACE "${fg_lower}" "${TINT}" svg "${svg}")
    string(REPLACE "${fg_upper}" "${TINT}" svg "${svg}")
    set(input "${OUT}.svg")
    file(WRITE "${input}" "${svg}")
endif()

execute_process(
    COMMAND "${RSVG}" --width ${SIZE} --height ${SIZE} --keep-aspect-ratio
            --output "${OUT}.tmp" "${input}"
    RESULT_VARIABLE rc
    ERROR_VARIABLE err)
if(NOT input STREQUAL SRC)
    file(REMOVE "${input}")
endif()
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT}.tmp")
    file(REMOVE "${OUT}.tmp")
    message(FATAL_ERROR "Rendering ${SRC} into ${OUT} failed: ${err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
