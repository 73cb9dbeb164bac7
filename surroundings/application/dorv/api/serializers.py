"""Serializers of the back end (stand-in)."""
from rest_framework import serializers

from dorv.api.models import Project


class ProjectSerializer(serializers.ModelSerializer):
    class Meta:
        model = Project
        fields = ["project_id", "name", "default_directory", "created", "updated", "owner"]
        read_only_fields = ["project_id", "created", "updated"]

    def update(self, instance, validated_data):
        # The owner is set when a project is created; a change never hands
        # the project to another user.
        validated_data.pop("owner", None)
        return super().update(instance, validated_data)
