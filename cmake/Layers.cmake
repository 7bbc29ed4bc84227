# The layers of the library, bottom first. A module may include modules of its own layer and of the
# layers beneath it, never of a layer above: scripts/check-layers reads the table below and refuses an
# include that points up it, and each layer is an object library linked to the one beneath, so the
# build records the same direction. The layers' objects make up the one shared library.
#
# Each entry names, relative to src/halvet_mordane/, a folder (every file beneath it) or a module
# (`name.h`, `name.cpp` and the folder `name/`); a file belongs to the longest entry that holds it. A
# file that no entry holds stops the configuration.
#
# Where the table parts from the folders, the includes decided:
# - journalkit builds on utils' text helpers alone and vcskit logs its failed git runs through it, so
#   the logs sit in the bottom layer with the helpers, git access with them in utils/.
# - security is beneath the engines, whose model clients redact every outbound text with it.
# - transport is beneath the tool surface: the agent-protocol server of agentport is built on its
#   JSON-RPC core.
# - repoworker (the repository worker the daemon hosts) serves the tools over transport, and the daemon
#   starts it.
# - termquery reaches the worker through the shim, so it sits above the daemon; cli, the program's
#   commands, sits above everything.
#
# hm_layer(<name> <entry>...) lines are read by scripts/check-layers as well: one call per line.
hm_layer(utils utils version journalkit)
hm_layer(base models)
hm_layer(config config)
hm_layer(security security)
hm_layer(storage storage)
hm_layer(engines engines)
hm_layer(monitors monitors)
hm_layer(workers workers)
hm_layer(transport transport)
hm_layer(tools paramcatalog blurbtable replyforms actiondesk agentport)
hm_layer(repoworker repoworker)
hm_layer(daemon daemon)
hm_layer(termquery termquery)
hm_layer(setup setup)
hm_layer(cli cli)
