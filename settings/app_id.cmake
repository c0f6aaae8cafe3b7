# The application id and the names that follow from it: the bus names
# ("<id>.SingleInstance"), the secret store's "service" attribute, the
# autostart entry and desktop id ("<id>.desktop"), the tray item's id, and
# the configuration directory under $XDG_CONFIG_HOME. The product's id keeps
# its directory "pelmor-connect"; any other id (a demo build beside a real
# enrollment of the same user) gets a directory named after itself.
#
#   pelmor_app_names(<id> <dir-variable>)   # FATAL_ERROR for an id the bus refuses
function(pelmor_app_names id dir_variable)
  # Two or more dot-separated elements of letters, digits and "_", none
  # starting with a digit: a bus name whose object path is the same words.
  # The longest bus name made from it, "<id>.SingleInstance", within the
  # bus's 255 characters.
  string(LENGTH "${id}" length)
  if(NOT id MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$" OR length GREATER 240)
    message(FATAL_ERROR "PELMOR_APP_ID \"${id}\" is not an application id: two or more dot-separated "
                        "words of letters, digits and _, none starting with a digit")
  endif()
  if(id STREQUAL "cloud.pelmor.connect")
    set(${dir_variable} "pelmor-connect" PARENT_SCOPE)
  else()
    set(${dir_variable} "${id}" PARENT_SCOPE)
  endif()
endfunction()
