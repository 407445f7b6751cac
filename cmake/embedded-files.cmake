# The files of the compiled-in setup catalog, relative to the catalog's
# source directory, in the order the program writes them when it unpacks the
# catalog. Included by embedded.cmake and by embed-catalogs.cmake.
set(TOLO_SETUP_CATALOG_FILES
  baseline/home/AGENTS.md
  baseline/home/settings.json
  baseline/setup.json
  full-auto/home/AGENTS.md
  full-auto/home/settings.json
  full-auto/setup.json
  minimal/home/AGENTS.md
  minimal/home/settings.json
  minimal/setup.json
  olvent-builder/home/AGENTS.md
  olvent-builder/home/prompts/olvent-setup.md
  olvent-builder/home/prompts/olvent-surfaces.md
  olvent-builder/home/prompts/olvent-validate.md
  olvent-builder/home/settings.json
  olvent-builder/home/skills/olvent-builder/SKILL.md
  olvent-builder/home/skills/olvent-builder/references/qarn-lifecycle.md
  olvent-builder/home/skills/olvent-builder/references/authoring-commands.md
  olvent-builder/home/skills/olvent-builder/references/authoring-instructions.md
  olvent-builder/home/skills/olvent-builder/references/authoring-plugins.md
  olvent-builder/home/skills/olvent-builder/references/authoring-settings.md
  olvent-builder/home/skills/olvent-builder/references/authoring-skills.md
  olvent-builder/home/skills/olvent-builder/references/lifecycle.md
  olvent-builder/home/skills/olvent-builder/references/second-target.md
  olvent-builder/home/skills/olvent-builder/references/surfaces.md
  olvent-builder/home/skills/olvent-builder/references/validation.md
  olvent-builder/setup.json
)
